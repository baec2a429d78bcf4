/*
 * Table-driven checks of the record field helpers. Escaping appends after bytes already in the
 * output and reads back unchanged. 64-bit decimals are written in full and read back by toInt64.
 * isDecimalNumber admits only a field that is wholly a number. Each failure names its case.
 */
#include "state/record_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(RecordFields, EscapedTextsAppendAndReadBack) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "user00042", "user00042"},
      {"only escapes", std::string("%|\0", 3), "%25%7C%00"},
      {"escapes side by side", "a%%||b", "a%25%25%7C%7Cb"},
      {"escape first and last", "|mid%", "%7Cmid%25"},
      {"escape-like text", "%7C", "%257C"},
      {"long run then one escape", std::string(5000, 'L') + "|", std::string(5000, 'L') + "%7C"},
  };
  for (const Case& c : cases) {
    // The "x|" already in the output shows that appending keeps the earlier bytes instead of
    // replacing them.
    std::string out = "x|";
    vorn::appendEscapedField(out, c.text);
    EXPECT_EQ(out, "x|" + c.escaped) << c.name;
    EXPECT_EQ(vorn::escapeField(c.text), c.escaped) << c.name;
    // The "escape-like text" row shows why "%" itself is escaped: a literal "%7C" must come back
    // as those three bytes, not as "|".
    EXPECT_EQ(vorn::unescapeField(c.escaped), c.text) << c.name;
  }
}

TEST(RecordFields, DecimalsAppendInFull) {
  struct Case {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1700000000, "1700000000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    std::string out = "7|";
    vorn::appendDecimal(out, c.value);
    EXPECT_EQ(out, std::string("7|") + c.text) << c.text;
    EXPECT_EQ(vorn::toInt64(out.substr(2)), c.value) << c.text;
  }
}

// A number field is whole or damaged: whatever the conversion would still make of a
// field with more in it must not pass for a number.
TEST(RecordFields, OnlyWholeNumbersAreNumbers) {
  // Leading blanks and a sign pass, and so does a value beyond 64 bits. Any trailing byte, a blank
  // or a zero byte included, makes the field no number.
  struct Case {
    std::string text;
    bool number;
  } cases[] = {
      {"0", true},        {"8080", true},        {"-1", true},          {"+5", true},
      {" 6", true},       {"\t7", true},         {"99999999999999999999", true},
      {"", false},        {" ", false},          {"-", false},          {"+", false},
      {"8080abc", false}, {"6 ", false},         {"1.5", false},        {"x", false},
      {"--1", false},     {"0x10", false},       {std::string("5\0", 2), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::isDecimalNumber(c.text), c.number) << '"' << c.text << '"';
  }
}

}  // namespace
