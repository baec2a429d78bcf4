// One lent token: who holds it and until when. A plain value, copied into and out of
// the token table. The token identifier together with the grant time identifies a
// lease in renewals.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace vorn {

// Token identifiers longer than this are cut when a lease is made.
inline constexpr std::size_t maxTokenIdLength = 8;

struct TokenLease {
  std::uint8_t tokenType = 0;
  std::uint8_t leaseHours = 0;
  std::int32_t dayNumber = 0;
  std::string tokenId;  // at most maxTokenIdLength bytes
  std::string login;
  std::string ip;
  std::int64_t issuedAt = 0;   // seconds since 1970 UTC; never changes after the grant
  std::int64_t expiresAt = 0;  // seconds since 1970 UTC
  std::string computer;
  std::string appVersion;

  TokenLease() = default;
  // `dateValue` is the state's date in seconds; the lease carries it as a count of
  // days, rounded up. `tokenIdText` is cut to maxTokenIdLength bytes.
  TokenLease(std::uint8_t tokenType, std::uint8_t leaseHours, std::int64_t dateValue,
             const std::string& tokenIdText, std::string login, std::string ip,
             std::int64_t issuedAt, std::int64_t expiresAt, std::string computer,
             std::string appVersion);

  // Whether the lease has run out at `now` (an expiry equal to now is still valid).
  bool isExpiredAt(std::int64_t now) const { return expiresAt < now; }
};

// The day count a lease carries for a date value in seconds: divided by 86400,
// rounded up.
std::int32_t dayNumberOf(std::int64_t dateValue);

// Writes the lease in its text form: ten fields joined by "|" (the three small numbers
// stored one higher than their value, texts escaped).
void writeLease(std::ostream& out, const TokenLease& lease);
// The same text form, appended to `out`.
void appendLease(std::string& out, const TokenLease& lease);

// Reads one lease in its text form from `in`, leaving the stream after the lease's
// last field. Damaged numbers read as 0 before the stored offset is taken off, numbers
// beyond the 32-bit range as its limits; the type and the hours keep the low 8 bits and
// the day count stays within the 32-bit range. A lease that ends after its eighth field
// has no computer and application version.
TokenLease readLease(std::istream& in);

}  // namespace vorn
