/*
 * Checks SettingsRecord through its public methods. Values of any bytes survive text() and
 * parse(). parse accepts or refuses each listed text and leaves held settings alone on refusal.
 * set admits only well-formed names.
 */
#include "state/settings_record.h"

#include <gtest/gtest.h>

namespace {

using vorn::SettingsRecord;

TEST(SettingsRecord, ValuesOfAnyBytesRoundTrip) {
  // "%0A literal" must come back as itself, which holds only because the writer escapes its "%" as
  // "%25".
  const std::string values[] = {"", "plain", "100%", "two\nlines", "cr\r", std::string("z\0z", 3),
                                "%0A literal", "a=b=c", "\xe2\x82\xac"};
  SettingsRecord written;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(written.set("s" + std::to_string(i), values[i]));
  }
  SettingsRecord read;
  ASSERT_TRUE(read.parse(written.text()));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // The fallback "unset" differs from every value, so a setting missing from the text cannot
    // pass, not even the empty one.
    EXPECT_EQ(read.value("s" + std::to_string(i), "unset"), values[i]) << i;
  }
}

TEST(SettingsRecord, ReadsWhatItCanAndRefusesWhatIsNotOne) {
  // In the "lines that are not settings" row, "no equals", the empty name of "=x" and the blank in
  // "bad name" are each skipped, leaving only ok.
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
    std::size_t settings;
    int newerVersion;
  } cases[] = {
      {"empty", "", false, 0, 0},
      {"another kind of text", "3|0|8080|0||any", false, 0, 0},
      {"version not a number", "VORN settings x\na=1\n", false, 0, 0},
      {"version zero", "VORN settings 0\na=1\n", false, 0, 0},
      {"header only", "VORN settings 1\n", true, 0, 0},
      {"written on Windows", "VORN settings 1\r\na=1\r\nb=2\r\n", true, 2, 0},
      {"lines that are not settings pass", "VORN settings 1\nno equals\n=x\nbad name=1\nok=1\n",
       true, 1, 0},
      {"newer version", "VORN settings 7\na=1\n", true, 0, 7},
  };
  for (const Case& c : cases) {
    SettingsRecord record;
    record.set("held", "before");
    EXPECT_EQ(record.parse(c.text), c.parsed) << c.name;
    if (!c.parsed) {
      EXPECT_EQ(record.value("held"), "before") << c.name << ": a refused text changes nothing";
      continue;
    }
    EXPECT_EQ(record.values().size(), c.settings) << c.name;
    EXPECT_EQ(record.newerVersion(), c.newerVersion) << c.name;
    EXPECT_EQ(record.isWritable(), c.newerVersion == 0) << c.name;
  }
}

TEST(SettingsRecord, NamesAreChecked) {
  SettingsRecord record;
  for (const char* good : {"metrics-port", "usage.max_bytes", "A9"}) {
    EXPECT_TRUE(record.set(good, "1")) << good;
  }
  // The last name fails on its non-ASCII bytes, which are not name characters.
  for (const char* bad : {"", "a b", "a=b", "line\nbreak", "caf\xc3\xa9"}) {
    EXPECT_FALSE(record.set(bad, "1")) << bad;
  }
  EXPECT_EQ(record.values().size(), 3u);
}

}  // namespace
