#include "state/token_lease.h"

#include <algorithm>
#include <limits>

#include "state/record_fields.h"

namespace vorn {

TokenLease::TokenLease(std::uint8_t tokenType, std::uint8_t leaseHours, std::int64_t dateValue,
                       const std::string& tokenIdText, std::string login, std::string ip,
                       std::int64_t issuedAt, std::int64_t expiresAt, std::string computer,
                       std::string appVersion)
    : tokenType(tokenType),
      leaseHours(leaseHours),
      dayNumber(dayNumberOf(dateValue)),
      tokenId(tokenIdText.substr(0, maxTokenIdLength)),
      login(std::move(login)),
      ip(std::move(ip)),
      issuedAt(issuedAt),
      expiresAt(expiresAt),
      computer(std::move(computer)),
      appVersion(std::move(appVersion)) {
  cutTexts();
}

void TokenLease::cutTexts() {
  login = cutText(std::move(login), maxLoginLength);
  ip = cutText(std::move(ip), maxIpLength);
  computer = cutText(std::move(computer), maxComputerLength);
  appVersion = cutText(std::move(appVersion), maxAppVersionLength);
}

std::string cutText(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to the byte that leads them, at most
  // three: a character is at most four bytes long. When that byte leads a character
  // that the cut would split, the cut goes before it; anything else (a stray
  // continuation byte, a byte that is not UTF-8) stays as single bytes.
  std::size_t lead = end;
  while (lead > 0 && end - lead < 3 &&
         (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  const auto first = static_cast<unsigned char>(text[lead]);
  const std::size_t length = first >= 0xF0 && first <= 0xF4   ? 4
                             : first >= 0xE0 && first <= 0xEF ? 3
                             : first >= 0xC2 && first <= 0xDF ? 2
                                                              : 1;
  if (lead < end && lead + length > end) end = lead;
  text.resize(end);
  return text;
}

namespace {

// Reads a small number stored one higher than its value. The subtraction is done in
// 64 bits because a damaged field may hold the lowest 32-bit value.
std::int64_t readStoredOneHigher(std::istream& in) {
  return static_cast<std::int64_t>(toInt32(readField(in))) - 1;
}

}  // namespace

std::int32_t dayNumberOf(std::int64_t dateValue) {
  constexpr std::int64_t secondsPerDay = 86400;
  std::int64_t days = dateValue / secondsPerDay;
  if (dateValue % secondsPerDay > 0) ++days;
  return static_cast<std::int32_t>(days);
}

void writeLease(std::ostream& out, const TokenLease& lease) {
  std::string text;
  appendLease(text, lease);
  out << text;
}

void appendLease(std::string& out, const TokenLease& lease) {
  // Written into room made once for the lease's longest form, then trimmed: appending
  // field by field checked the room and set the length at each of nineteen appends.
  // Five numbers and the nine separators between the ten fields.
  constexpr std::size_t numbersAndSeparators = 5 * maxDecimalLength + 9;
  const std::size_t start = out.size();
  out.resize(start + numbersAndSeparators +
             maxEscapedLength(lease.tokenId.size() + lease.login.size() + lease.ip.size() +
                                    lease.computer.size() + lease.appVersion.size()));
  const char sep = recordSeparator;
  char* p = &out[start];
  p = writeDecimal(p, static_cast<int>(lease.tokenType) + 1);
  *p++ = sep;
  p = writeDecimal(p, static_cast<std::int64_t>(lease.dayNumber) + 1);
  *p++ = sep;
  p = writeEscapedField(p, lease.tokenId);
  *p++ = sep;
  p = writeDecimal(p, static_cast<int>(lease.leaseHours) + 1);
  *p++ = sep;
  p = writeEscapedField(p, lease.login);
  *p++ = sep;
  p = writeEscapedField(p, lease.ip);
  *p++ = sep;
  p = writeDecimal(p, lease.issuedAt);
  *p++ = sep;
  p = writeDecimal(p, lease.expiresAt);
  *p++ = sep;
  p = writeEscapedField(p, lease.computer);
  *p++ = sep;
  p = writeEscapedField(p, lease.appVersion);
  out.resize(static_cast<std::size_t>(p - out.data()));
}

TokenLease readLease(std::istream& in) {
  TokenLease lease;
  lease.tokenType = static_cast<std::uint8_t>(readStoredOneHigher(in));
  // A day count below the 32-bit range stays at its lowest value rather than wrapping
  // to the highest, which the writer would store as a number the reader saturates: the
  // lease would then change on every save and load.
  lease.dayNumber = static_cast<std::int32_t>(
      std::max<std::int64_t>(readStoredOneHigher(in), std::numeric_limits<std::int32_t>::min()));
  lease.tokenId = unescapeField(readField(in)).substr(0, maxTokenIdLength);
  lease.leaseHours = static_cast<std::uint8_t>(readStoredOneHigher(in));
  lease.login = unescapeField(readField(in));
  lease.ip = unescapeField(readField(in));
  lease.issuedAt = toInt64(readField(in));
  lease.expiresAt = toInt64(readField(in));
  if (!isExhausted(in)) {
    lease.computer = unescapeField(readField(in));
    if (!isExhausted(in)) lease.appVersion = unescapeField(readField(in));
  }
  lease.cutTexts();
  return lease;
}

}  // namespace vorn
