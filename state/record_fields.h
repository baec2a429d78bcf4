// The pieces of the state record's text form: fields separated by "|", numbers in
// plain decimal, and texts escaped so that any byte string survives a save and a load.
// A text escapes "%" as %25, "|" as %7C and a zero byte as %00; every other byte is
// written as it is, so a text without these three reads exactly as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr char recordSeparator = '|';

std::string escapeField(const std::string& text);
// The same, appended to `out`. The record is built by appending, not through a
// stream: it is rewritten after every grant and renewal, under the table lock.
void appendEscapedField(std::string& out, std::string_view text);
// `value` in plain decimal (a minus sign, then digits), appended to `out`.
void appendDecimal(std::string& out, std::int64_t value);

// The longest a number takes in decimal, and the longest a text of `size` bytes takes
// escaped.
inline constexpr std::size_t maxDecimalLength = 20;
inline constexpr std::size_t maxEscapedLength(std::size_t size) { return 3 * size; }
// The same forms, written from `to` on, for a caller that builds several fields in
// room made once for their longest forms (see the two limits above). Each returns
// the end of what it wrote.
char* writeEscapedField(char* to, std::string_view text);
char* writeDecimal(char* to, std::int64_t value);

// Reverses escapeField. A "%" not followed by two hexadecimal digits stays as it is.
std::string unescapeField(const std::string& text);

// Reads the next field: the text up to the next "|" (which is consumed) or the end.
std::string readField(std::istream& in);

// Whether the stream holds no more characters.
bool isExhausted(std::istream& in);

// Whether `text` is a whole number as the conversions below read it: leading blanks, an
// optional sign, then one or more digits and nothing after them. A field that is not
// is damaged: the conversions would still read something from it.
bool isDecimalNumber(const std::string& text);

// Decimal conversion with the C library's rules: leading blanks, an optional sign,
// then digits up to the first other character; no digits give 0. Values beyond the
// result's range saturate at its limits.
std::int64_t toInt64(const std::string& text);
std::int32_t toInt32(const std::string& text);

}  // namespace vorn
