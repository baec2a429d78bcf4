#include "http/request_v1.h"

#include "http/protocol_words.h"
#include "http/query_value.h"

vorn::TokenRequest parseRequestV1(const dlib::incoming_things& request, std::size_t prefixLength) {
  // Where a renewal's text starts, and a return's, which carries the same text: after
  // the one byte that follows the prefix.
  const std::size_t textStart = prefixLength + 1;
  if (request.request_type == renewMethod) {
    vorn::TokenRequest renewal(vorn::renewalKind);
    renewal.payload = request.path.substr(textStart);
    return renewal;
  }
  if (request.request_type == grantMethod) {
    vorn::TokenRequest grant(vorn::grantKind);
    grant.ip = request.foreign_ip;
    grant.tokenId = queryValue(request, computerKey);
    grant.login = queryValue(request, loginKey);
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
