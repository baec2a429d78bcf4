#include "http/request_v1.h"

#include "http/protocol_words.h"
#include "http/query_value.h"

TokenRequest parseRequestV1(const dlib::incoming_things& request, std::size_t prefixLength) {
  if (request.request_type == renewMethod) {
    TokenRequest renewal(renewalKind);
    renewal.payload = request.path.substr(prefixLength + 1);
    return renewal;
  }
  if (request.request_type == grantMethod) {
    TokenRequest grant(grantKind);
    grant.ip = request.foreign_ip;
    grant.tokenId = queryValue(request, computerKey);
    grant.login = queryValue(request, loginKey);
    return grant;
  }
  TokenRequest unsupported(unsupportedKind);
  unsupported.payload = request.path;
  return unsupported;
}
