#include "http/request_v2.h"

#include "http/protocol_words.h"
#include "http/query_value.h"

vorn::TokenRequest parseRequestV2(const dlib::incoming_things& request, std::size_t prefixLength,
                            std::size_t versionDigits) {
  // Where a renewal's text starts, and a return's, which carries the same text: after
  // the byte that follows the prefix, the digits, and the byte after them.
  const std::size_t textStart = prefixLength + versionDigits + 2;
  if (request.request_type == renewMethod) {
    vorn::TokenRequest renewal(vorn::renewalKind);
    renewal.payload = request.path.substr(textStart);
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
  // Compared last: grants and renewals, which every client sends, need not wait for it.
  if (request.request_type == returnMethod) {
    vorn::TokenRequest handedBack(vorn::returnKind);
    handedBack.payload = request.path.substr(textStart);
    return handedBack;
  }
  vorn::TokenRequest unsupported(vorn::unsupportedKind);
  unsupported.payload = request.path;
  return unsupported;
}
