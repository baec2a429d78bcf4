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
// The longest the other texts of a lease may be, in bytes. A client may send up to the
// request's own limit, but every text is kept in the table, shown on every status page
// and written to the record, the journal and the usage log: longer texts are cut, when
// a lease is made and when one is read back, so that the table's size depends on the
// number of leases alone. Longer than any login, computer name or version in use.
inline constexpr std::size_t maxLoginLength = 64;
inline constexpr std::size_t maxComputerLength = 64;
inline constexpr std::size_t maxAppVersionLength = 32;
// The address is the server's own text of the connection's peer; a stored one may
// have been written by anything.
inline constexpr std::size_t maxIpLength = 64;

// `text` cut to at most `maxBytes` bytes, never inside a UTF-8 character: a cut that
// would split a character's bytes drops the whole character. Bytes that are not
// UTF-8 count as characters of one byte each.
std::string cutText(std::string text, std::size_t maxBytes);

struct TokenLease {
  std::uint8_t tokenType = 0;
  std::uint8_t leaseHours = 0;
  std::int32_t dayNumber = 0;
  std::string tokenId;  // at most maxTokenIdLength bytes
  std::string login;    // at most maxLoginLength bytes
  std::string ip;       // at most maxIpLength bytes
  std::int64_t issuedAt = 0;   // seconds since 1970 UTC; never changes after the grant
  std::int64_t expiresAt = 0;  // seconds since 1970 UTC
  std::string computer;    // at most maxComputerLength bytes
  std::string appVersion;  // at most maxAppVersionLength bytes

  TokenLease() = default;
  // `dateValue` is the state's date in seconds; the lease carries it as a count of
  // days, rounded up. `tokenIdText` is cut to maxTokenIdLength bytes, the other texts
  // as cutTexts does.
  TokenLease(std::uint8_t tokenType, std::uint8_t leaseHours, std::int64_t dateValue,
             const std::string& tokenIdText, std::string login, std::string ip,
             std::int64_t issuedAt, std::int64_t expiresAt, std::string computer,
             std::string appVersion);

  // Whether the lease has run out at `now` (an expiry equal to now is still valid).
  bool isExpiredAt(std::int64_t now) const { return expiresAt < now; }
  // Cuts the login, address, computer and version to their longest (cutText).
  void cutTexts();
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
// has no computer and application version. The texts are cut as a new lease's are, so
// that a record or journal written before texts were cut (or by hand) loads bounded.
TokenLease readLease(std::istream& in);

}  // namespace vorn
