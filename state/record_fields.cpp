#include "state/record_fields.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace vorn {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes a text escapes, looked up by value: one load per byte of the scan below
// instead of three comparisons.
constexpr std::array<bool, 256> escapedBytes = [] {
  std::array<bool, 256> table{};
  table['%'] = table['|'] = table['\0'] = true;
  return table;
}();

// The first byte from `p` on that a text escapes, or `end`.
const char* nextToEscape(const char* p, const char* end) {
  while (p != end && !escapedBytes[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

std::string escapeField(const std::string& text) {
  std::string out;
  appendEscapedField(out, text);
  return out;
}

void appendEscapedField(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + maxEscapedLength(text.size()));
  out.resize(static_cast<std::size_t>(writeEscapedField(&out[start], text) - out.data()));
}

void appendDecimal(std::string& out, std::int64_t value) {
  char digits[maxDecimalLength];
  // A pointer and a length: the pair-of-iterators form goes through the general
  // replace, which costs as much again as the conversion.
  out.append(digits, static_cast<std::size_t>(writeDecimal(digits, value) - digits));
}

char* writeEscapedField(char* to, std::string_view text) {
  // Runs of bytes that need no escape are copied in one piece; the usual text is one
  // run. The scan stays apart from the copying so that it is a tight loop.
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* const special = nextToEscape(p, end);
    to = std::copy(p, special, to);
    if (special == end) return to;
    const char* const escaped = *special == '%' ? "%25" : *special == '|' ? "%7C" : "%00";
    to = std::copy(escaped, escaped + 3, to);
    p = special + 1;
  }
}

char* writeDecimal(char* to, std::int64_t value) {
  return std::to_chars(to, to + maxDecimalLength, value).ptr;
}

std::string unescapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string readField(std::istream& in) {
  std::string field;
  std::getline(in, field, recordSeparator);
  return field;
}

bool isExhausted(std::istream& in) {
  return in.peek() == std::istream::traits_type::eof();
}

bool isDecimalNumber(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string::npos) return false;
  if (text[i] == '+' || text[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > digits && i == text.size();
}

std::int64_t toInt64(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::int32_t toInt32(const std::string& text) {
  const std::int64_t value = toInt64(text);
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace vorn
