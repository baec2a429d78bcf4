// What a client asked for, as the router understood it: the kind of request and the
// texts that the answer needs. A plain value, built by the router and read by the
// response builder; each request thread has its own.
#pragma once

#include <string>

namespace vorn {

// Kinds of request.
inline constexpr int statusPageKind = 0;
inline constexpr int renewalKind = 1;
inline constexpr int grantKind = 2;
inline constexpr int probeKind = 3;
inline constexpr int returnKind = 4;
inline constexpr int unrecognisedPathKind = -1;
// A method word or protocol version that the server does not speak.
inline constexpr int unsupportedKind = -3;

struct TokenRequest {
  int kind;
  std::string ip;        // the client's address (grants)
  std::string tokenId;   // the identifier the token is lent under (grants)
  std::string login;     // (grants)
  // the encoded renewal text (renewals and returns), or the whole path (unsupported)
  std::string payload;
  std::string computer;  // (grants of version 2)
  std::string appVersion;  // the client's application version (grants of version 2)

  explicit TokenRequest(int kind) : kind(kind) {}
};

}  // namespace vorn
