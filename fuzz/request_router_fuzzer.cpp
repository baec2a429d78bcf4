// Fuzzes request routing in both protocol versions with requests as dlib hands them
// over: any method word, any path, any query parameters. Routing must not crash, may
// throw std::out_of_range only for a renewal or a return whose path ends too early (the
// web server drops such requests), and must give what its header promises for each
// kind.
//
// Input: lines separated by "\n". The first is the method word, the second the path,
// each further one a query parameter "key=value" (split at its first "=", no "=" gives
// an empty value). A line break means nothing to the router, so no input is lost by
// not being able to express one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/protocol_words.h"
#include "http/request_router.h"
#include "state/profile.h"

namespace {

const char* const clientIp = "10.1.2.3";

dlib::incoming_things requestFrom(const std::string& input) {
  dlib::incoming_things request(clientIp, "127.0.0.1", 40000, 8080);
  std::size_t start = 0;
  for (int line = 0; start <= input.size(); ++line) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string text = input.substr(start, end - start);
    if (line == 0) {
      request.request_type = text;
    } else if (line == 1) {
      request.path = text;
    } else {
      const std::size_t equals = text.find('=');
      if (equals == std::string::npos) {
        request.queries[text] = "";
      } else {
        request.queries[text.substr(0, equals)] = text.substr(equals + 1);
      }
    }
    start = end + 1;
  }
  return request;
}

std::string queryOf(const dlib::incoming_things& request, const char* key) {
  const auto found = request.queries.find(key);
  return found == request.queries.end() ? std::string() : found->second;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return tail.size() <= text.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void checkRequest(const dlib::incoming_things& request, const vorn::TokenRequest& routed) {
  const std::string& path = request.path;
  const std::string prefix = vorn::profile().tokenPathPrefix();
  const bool tokenPath = path.compare(0, prefix.size(), prefix) == 0;
  const std::string detail = "method \"" + request.request_type + "\" path \"" + path + '"';

  if (path == vorn::profile().probePath()) {
    if (routed.kind != vorn::probeKind) fuzzing::fail("the probe path is not a probe", detail);
    return;
  }
  if (path.empty() || path == "/") {
    if (routed.kind != vorn::statusPageKind) fuzzing::fail("the root is not the status page", detail);
    return;
  }
  if (!tokenPath) {
    if (routed.kind != vorn::unrecognisedPathKind) fuzzing::fail("a foreign path was served", detail);
    return;
  }
  const ProtocolVersion version = readProtocolVersion(path, prefix.size());
  switch (routed.kind) {
    case vorn::unsupportedKind:
      if (routed.payload != path) fuzzing::fail("unsupported without its whole path", detail);
      if (version.version <= 2 && (request.request_type == grantMethod ||
                                   request.request_type == renewMethod ||
                                   request.request_type == returnMethod)) {
        fuzzing::fail("a known method of a served version was not served", detail);
      }
      break;
    case vorn::renewalKind:
    case vorn::returnKind: {
      // Both carry the renewal text at the end of the path.
      const char* method = routed.kind == vorn::renewalKind ? renewMethod : returnMethod;
      if (request.request_type != method) fuzzing::fail("renewal text under another method", detail);
      if (routed.payload.size() >= path.size() - prefix.size() || !endsWith(path, routed.payload)) {
        fuzzing::fail("renewal text is not the end of the path", detail);
      }
      break;
    }
    case vorn::grantKind:
      if (request.request_type != grantMethod) fuzzing::fail("grant of another method", detail);
      if (routed.ip != clientIp) fuzzing::fail("grant without the client's address", detail);
      if (routed.login != queryOf(request, loginKey)) fuzzing::fail("grant login", detail);
      if (version.version == 1 && (routed.tokenId != queryOf(request, computerKey) ||
                                   !routed.computer.empty() || !routed.appVersion.empty())) {
        fuzzing::fail("version 1 grant fields", detail);
      }
      if (version.version == 2 && (routed.tokenId != queryOf(request, tokenIdKey) ||
                                   routed.computer != queryOf(request, computerKey) ||
                                   routed.appVersion != queryOf(request, appVersionKey))) {
        fuzzing::fail("version 2 grant fields", detail);
      }
      break;
    default:
      fuzzing::fail("a token path was routed to another kind", detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  fuzzing::prepareProcess();
  const dlib::incoming_things request =
      requestFrom(std::string(reinterpret_cast<const char*>(bytes), size));
  try {
    checkRequest(request, dispatchRequest(request));
  } catch (const std::out_of_range&) {
    if (request.request_type != renewMethod && request.request_type != returnMethod) {
      fuzzing::fail("std::out_of_range for a request that is neither renewal nor return",
                    "method \"" + request.request_type + "\" path \"" + request.path + '"');
    }
  }
  return 0;
}
