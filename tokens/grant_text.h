// The texts that travel between server and client: the grant text a client receives
// and the renewal text it sends back. Fields are joined by "-". Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "state/token_lease.h"

// The server's version text: 11 characters, no "-", part of every grant.
inline constexpr char serverVersion[] = "VORN_v1.0.0";

namespace vorn {

inline constexpr char protocolSeparator = '-';

// The grant code of a lease: the FNV-1a 32-bit hash of the text
// "<tokenType>.<leaseHours>.<dayNumber>.<tokenId>" (decimal numbers), written as 8
// upper-case hexadecimal digits. A client can compute it from the grant it holds.
std::string grantCode(const TokenLease& lease);

// The server identifier of an installation: the FNV-1a 32-bit hash of
// "<host name>/<record name>", as 8 upper-case hexadecimal digits.
std::string serverIdentifierFor(const std::string& hostName, const std::string& storeName);

// grantTag-grantCode-serverVersion-serverIdentifier-issuedAt (not yet encoded).
std::string grantText(const TokenLease& lease, const std::string& serverIdentifier);

// The five fields of a renewal text, as a client builds it from its grant.
std::string renewalText(const std::string& tokenId, const std::string& serverIdentifier,
                        std::int64_t issuedAt);

}  // namespace vorn
