/*
 * Routes a request by comparing its path byte for byte. The probe path and the root are matched
 * first, so their method word is never looked at. Any path that starts with the profile's token
 * prefix goes to the version 1 or version 2 parser, chosen by the number readProtocolVersion
 * reads. Every other version becomes unsupported, and any other path is unrecognised.
 */
#include "http/request_router.h"

#include <cstring>

#include "http/request_v1.h"
#include "http/request_v2.h"
#include "state/profile.h"

ProtocolVersion readProtocolVersion(const std::string& path, std::size_t prefixLength) {
  const std::size_t first = prefixLength + 1;
  if (first >= path.size()) return {1, 0};

  int value = 0;
  std::size_t digits = 0;
  for (std::size_t i = first; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/' || c == '&') break;
    // A digit beyond three figures, or anything but a digit, voids the number.
    if (c < '0' || c > '9' || value > 99) return {1, digits};
    value = value * 10 + (c - '0');
    ++digits;
  }
  // For "?0", value stays 0 and version 1 is returned with one digit. For "?002", it is {2, 3}.
  return {value == 0 ? 1 : value, digits};
}

vorn::TokenRequest dispatchRequest(const dlib::incoming_things& request) {
  const std::string& path = request.path;
  if (path == vorn::profile().probePath()) return vorn::TokenRequest(vorn::probeKind);
  if (path.empty() || path == "/") return vorn::TokenRequest(vorn::statusPageKind);

  const char* prefix = vorn::profile().tokenPathPrefix();
  const std::size_t prefixLength = std::strlen(prefix);
  if (path.size() < prefixLength || path.compare(0, prefixLength, prefix) != 0) {
    return vorn::TokenRequest(vorn::unrecognisedPathKind);
  }

  const ProtocolVersion version = readProtocolVersion(path, prefixLength);
  if (version.version == 1) return parseRequestV1(request, prefixLength);
  if (version.version == 2) return parseRequestV2(request, prefixLength, version.digits);
  vorn::TokenRequest unsupported(vorn::unsupportedKind);
  unsupported.payload = path;
  return unsupported;
}
