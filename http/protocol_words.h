// The words of the token protocol that clients put in their requests: the method
// words of the request line and the names of the query parameters. They are fixed for
// the whole system; clients in the field send them byte for byte. Constants, only read.
#pragma once

// Method words of the request line.
inline constexpr char renewMethod[] = "RENEW";
inline constexpr char grantMethod[] = "GRANT";
// A client handing its token back; carries the renewal text of its grant.
inline constexpr char returnMethod[] = "RETURN";

// Query parameter names.
inline constexpr char computerKey[] = "computer";
inline constexpr char loginKey[] = "login";
inline constexpr char tokenIdKey[] = "token";
inline constexpr char appVersionKey[] = "version";
