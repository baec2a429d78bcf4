#include "state/record_fields.h"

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

}  // namespace

std::string escapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedField(out, text);
  return out;
}

void appendEscapedField(std::string& out, std::string_view text) {
  // Runs of bytes that need no escape are copied in one piece.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%' && c != '|' && c != '\0') continue;
    out.append(text.data() + start, i - start);
    out += c == '%' ? "%25" : c == '|' ? "%7C" : "%00";
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

void appendDecimal(std::string& out, std::int64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end.ptr);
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
