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
    std::string out = "x|";
    vorn::appendEscapedField(out, c.text);
    EXPECT_EQ(out, "x|" + c.escaped) << c.name;
    EXPECT_EQ(vorn::escapeField(c.text), c.escaped) << c.name;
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

}  // namespace
