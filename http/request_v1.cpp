#include "http/request_v1.h"

#include "http/protocol_words.h"
#include "http/query_value.h"

vorn::TokenRequest parseRequestV1(const dlib::incoming_things& request, std::size_t prefixLength) {
  if (request.request_type == renewMethod) {
    vorn::TokenRequest renewal(vorn::renewalKind);
    renewal.payload = request.path.substr(prefixLength + 1);
    return renewal;
  }
  if (request.request_type == grantMethod) {
    vorn::TokenRequest grant(vorn::grantKind);
    grant.ip = request.foreign_ip;
    grant.tokenId = queryValue(request, computerKey);
    grant.login = queryValue(request, loginKey);
    return grant;
  }
  vorn::TokenRequest unsupported(vorn::unsupportedKind);
  unsupported.payload = request.path;
  return unsupported;
}
