/*
 * Builds the dash-joined grant and renewal texts and the two 8-digit codes they carry, all from
 * one FNV-1a hash helper. grantText lays out tag, grant code, server version, server identifier
 * and issue time; renewalText keeps that layout with the token identifier in place of the code.
 */
#include "tokens/grant_text.h"

#include <cstdio>

#include "state/profile.h"

namespace vorn {
namespace {

std::string fnv1aHex(const std::string& text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  char hex[9];
  // Eight hex digits plus the terminating null fill the buffer exactly, and hex digits never
  // include the '-' separator.
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(hash));
  return hex;
}

}  // namespace

std::string grantCode(const TokenLease& lease) {
  return fnv1aHex(std::to_string(lease.tokenType) + "." + std::to_string(lease.leaseHours) + "." +
                  std::to_string(lease.dayNumber) + "." + lease.tokenId);
}

std::string serverIdentifierFor(const std::string& hostName, const std::string& storeName) {
  return fnv1aHex(hostName + "/" + storeName);
}

std::string grantText(const TokenLease& lease, const std::string& serverIdentifier) {
  const char sep = protocolSeparator;
  return std::string(profile().grantTag()) + sep + grantCode(lease) + sep + serverVersion + sep +
         serverIdentifier + sep + std::to_string(lease.issuedAt);
}

std::string renewalText(const std::string& tokenId, const std::string& serverIdentifier,
                        std::int64_t issuedAt) {
  const char sep = protocolSeparator;
  return std::string(profile().renewalTag()) + sep + tokenId + sep + serverVersion + sep +
         serverIdentifier + sep + std::to_string(issuedAt);
}

}  // namespace vorn
