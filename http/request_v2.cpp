#include "http/request_v2.h"

#include "http/protocol_words.h"
#include "http/query_value.h"

vorn::TokenRequest parseRequestV2(const dlib::incoming_things& request, std::size_t prefixLength,
                            std::size_t versionDigits) {
  if (request.request_type == renewMethod) {
    vorn::TokenRequest renewal(vorn::renewalKind);
    // The byte after the prefix, the digits, and the byte after them.
    renewal.payload = request.path.substr(prefixLength + versionDigits + 2);
    return renewal;
  }
  if (request.request_type == grantMethod) {
    vorn::TokenRequest grant(vorn::grantKind);
    grant.ip = request.foreign_ip;
    grant.tokenId = queryValue(request, tokenIdKey);
    grant.login = queryValue(request, loginKey);
    grant.computer = queryValue(request, computerKey);
    grant.appVersion = queryValue(request, appVersionKey);
    return grant;
  }
  vorn::TokenRequest unsupported(vorn::unsupportedKind);
  unsupported.payload = request.path;
  return unsupported;
}
