/*
 * Parses IPv4 and IPv6 text into one 16-byte form, with IPv4 stored after a fixed twelve-byte
 * prefix, and writes that form back as canonical text. AddressRange::parse reads the address,
 * checks the prefix digits, and requires the host bits to be clear by comparing the address with
 * its own masked copy. It also folds an IPv6-written mapped range into the IPv4 range. contains
 * masks a candidate to the range's mapped prefix length and compares it with the stored first
 * address, so each test is one 16-byte comparison.
 */
#include "policy/address_range.h"

#include <vector>

namespace vorn::policy {
namespace {

// The twelve leading bytes shared by every mapped IPv4 address; parseIpAddress writes them before
// the four IPv4 bytes, and isMapped tests for them.
constexpr std::array<std::uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal parts into `out`; leading zeros are refused, as some systems read
// them as octal.
bool parseV4(std::string_view text, std::uint8_t* out) {
  int part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      // Checked after each digit, so a long run of digits is refused before value can overflow.
      if (value > 255) return false;
      ++i;
    }
    const std::size_t digits = i - start;
    // An empty part ("1..2.3") and a leading zero ("01") both fail here; "0" alone is allowed.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    out[part++] = static_cast<std::uint8_t>(value);
    // After the fourth part the text must end, so "1.2.3.4.5" is refused, as is "1.2.3", which
    // runs out before a fourth part.
    if (part == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

// Groups of up to four hexadecimal digits between colons, into `groups`; an IPv4 tail
// counts as two groups. False on anything else.
bool parseV6Groups(std::string_view text, std::vector<std::uint16_t>& groups, bool allowV4Tail) {
  // An empty side of "::" ("fd00::" or "::1") gives no groups.
  if (text.empty()) return true;
  std::size_t i = 0;
  while (true) {
    const std::size_t end = text.find(':', i);
    const std::string_view group = text.substr(i, end == std::string_view::npos ? end : end - i);
    // Only the last group may be dotted, and only when the caller allows it; an IPv4 tail before
    // "::" is refused.
    if (end == std::string_view::npos && allowV4Tail && group.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!parseV4(group, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    std::uint16_t value = 0;
    for (char c : group) {
      const int digit = hexValue(c);
      if (digit < 0) return false;
      value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    groups.push_back(value);
    if (end == std::string_view::npos) return true;
    i = end + 1;
  }
}

bool parseV6(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  std::vector<std::uint16_t> head, tail;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parseV6Groups(text, head, true) || head.size() != 8) return false;
  } else {
    // A second "::" would make the zero run's position ambiguous.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    if (!parseV6Groups(text.substr(0, gap), head, false) ||
        !parseV6Groups(text.substr(gap + 2), tail, true) || head.size() + tail.size() > 7) {
      return false;
    }
  }
  std::vector<std::uint16_t> groups = head;
  // Fills the gap with zeros: for "fd00::1" the head is [fd00] and the tail is [1], so six zero
  // groups go between them.
  groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  for (std::size_t g = 0; g < 8; ++g) {
    bytes[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
    bytes[2 * g + 1] = static_cast<std::uint8_t>(groups[g] & 0xff);
  }
  return true;
}

bool isMapped(const std::array<std::uint8_t, 16>& bytes) {
  for (std::size_t i = 0; i < mappedPrefix.size(); ++i) {
    if (bytes[i] != mappedPrefix[i]) return false;
  }
  return true;
}


std::string v4Text(const std::array<std::uint8_t, 16>& bytes) {
  return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
         std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
}

// RFC 5952: lower-case hexadecimal, the longest run of two or more zero groups as `::`.
std::string v6Text(const std::array<std::uint8_t, 16>& bytes) {
  std::uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<std::uint16_t>(bytes[2 * g] << 8 | bytes[2 * g + 1]);
  // Starting bestLength at 1 means only runs of two or more zero groups qualify. The strict >
  // keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
  int bestStart = -1, bestLength = 1;
  for (int g = 0; g < 8;) {
    int length = 0;
    while (g + length < 8 && groups[g + length] == 0) ++length;
    if (length > bestLength) {
      bestStart = g;
      bestLength = length;
    }
    g += length > 0 ? length : 1;
  }
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      text += "::";
      // Skips the rest of the run; the loop's ++g then moves past it. Because the text ends in
      // ':', no separator is added before the next group.
      g += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::string group;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[g] >> shift) & 0xf;
      // Drops leading zeros in a group but keeps the last digit, so a zero group prints as "0".
      if (digit != 0 || !group.empty() || shift == 0) group += hex[digit];
    }
    text += group;
  }
  return text;
}

std::string addressText(const IpAddress& address) {
  return address.isV4 ? v4Text(address.bytes) : v6Text(address.bytes);
}

}  // namespace

std::array<std::uint8_t, 16> maskedAddress(std::array<std::uint8_t, 16> bytes, int bits) {
  for (int i = 0; i < 16; ++i) {
    // keep is how many bits of byte i survive. For bits 20, bytes 0 and 1 stay whole, byte 2 is
    // ANDed with 0xf0, and every byte after it becomes zero.
    const int keep = bits - 8 * i;
    if (keep >= 8) continue;
    bytes[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(bytes[i] & (0xff << (8 - keep)));
  }
  return bytes;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    std::copy(mappedPrefix.begin(), mappedPrefix.end(), address.bytes.begin());
    // Without a colon the text can only be IPv4; it is parsed straight into the last four bytes.
    if (!parseV4(text, address.bytes.data() + 12)) return std::nullopt;
    address.isV4 = true;
    return address;
  }
  if (!parseV6(text, address.bytes)) return std::nullopt;
  // An address written in IPv6 form counts as IPv4 when it carries the mapped prefix.
  address.isV4 = isMapped(address.bytes);
  return address;
}

std::optional<AddressRange> AddressRange::parse(std::string_view text, std::string& error) {
  const std::size_t slash = text.find('/');
  const std::string_view addressPart = text.substr(0, slash);
  const std::optional<IpAddress> address = parseIpAddress(addressPart);
  if (!address) {
    error = "expected an IPv4 or IPv6 address or a CIDR range (10.8.0.0/16, fd00::/8), not \"" +
            std::string(text) + "\"";
    return std::nullopt;
  }
  const bool writtenV4 = addressPart.find(':') == std::string_view::npos;
  const int familyBits = writtenV4 ? 32 : 128;
  int prefix = familyBits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Allows one to three digits with no leading zero, so "/0" is accepted and "/016" is refused.
    // Once good turns false, prefix stops accumulating.
    bool good = !digits.empty() && digits.size() <= 3 && !(digits.size() > 1 && digits[0] == '0');
    prefix = 0;
    for (char c : digits) {
      good = good && isDigit(c);
      if (good) prefix = prefix * 10 + (c - '0');
    }
    if (!good || prefix > familyBits) {
      error = "expected a prefix length from 0 to " + std::to_string(familyBits) + " after the \"/\" of \"" +
              std::string(text) + "\"";
      return std::nullopt;
    }
  }
  // In the 16-byte form an IPv4 prefix counts after the 96 bits of the mapping.
  int bits = writtenV4 ? prefix + 96 : prefix;
  if (maskedAddress(address->bytes, bits) != address->bytes) {
    const IpAddress meant{maskedAddress(address->bytes, bits), address->isV4};
    error = "\"" + std::string(text) + "\" has bits set after its /" + std::to_string(prefix) +
            " prefix; expected the range's first address, as in " + addressText(meant) + "/" +
            std::to_string(prefix);
    return std::nullopt;
  }
  // A mapped range written in IPv6 form is the IPv4 range it maps, when it lies within
  // the mapped addresses; a shorter prefix reaches beyond them and stays IPv6.
  if (!writtenV4 && address->isV4) {
    if (prefix >= 96) return AddressRange(*address, prefix - 96);
    IpAddress beyond = *address;
    beyond.isV4 = false;
    return AddressRange(beyond, prefix);
  }
  return AddressRange(*address, prefix);
}

bool AddressRange::contains(std::string_view addressText) const {
  const std::optional<IpAddress> address = parseIpAddress(addressText);
  return address && contains(*address);
}

bool AddressRange::contains(const IpAddress& address) const {
  // An IPv6 range may still hold a mapped IPv4 address (::/0 contains everything); an IPv4 range
  // never holds a non-mapped IPv6 one.
  if (first_.isV4 && !address.isV4) return false;
  return maskedAddress(address.bytes, mappedPrefixLength()) == first_.bytes;
}

std::string AddressRange::text() const {
  const std::string address = addressText(first_);
  const int familyBits = first_.isV4 ? 32 : 128;
  return prefix_ == familyBits ? address : address + "/" + std::to_string(prefix_);
}

}  // namespace vorn::policy
