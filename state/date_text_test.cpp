/*
 * Tests the date text functions: fixed dates against their known second counts, malformed or
 * impossible dates that must be refused, a round trip through formatDate and parseDate over every
 * day of two centuries, time-of-day suffixes, the extremes of a 64-bit value, and ISO times.
 */
#include "state/date_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using vorn::formatDate;
using vorn::parseDate;

TEST(SettingDates, AcceptedDatesGiveTheirUtcMidnight) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"1970-01-01", 0},           {"1970-01-02", 86400},
      {"2000-02-29", 951782400},   {"2024-02-29", 1709164800},
      {"2026-12-31", 1798675200},  {"2100-03-01", 4107542400},
      {"9999-12-31", 253402214400},
  };
  for (const Case& c : cases) {
    const auto parsed = parseDate(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.seconds) << c.text;
  }
}

TEST(SettingDates, RejectsEverythingButRealDaysInTheStrictForm) {
  const char* const cases[] = {
      "2026-02-30", "2025-02-29", "2100-02-29", "2026-04-31", "2026-13-01", "2026-00-10",
      "2026-01-00", "2026-01-32", "1969-12-31", "0000-01-01", "2026-1-01",  "2026-01-1",
      "26-12-31",   "2026/12/31", " 2026-12-31", "2026-12-31 ", "2026-12-31x", "+026-12-31",
      "2026-0a-01", "2026--1-01", "",           "20261231",   "2026-12-31T00:00",
  };
  // The quotes around the text in the failure message make leading and trailing spaces visible.
  for (const char* text : cases) EXPECT_FALSE(parseDate(text).has_value()) << '"' << text << '"';
}

TEST(SettingDates, EveryDayOfTwoCenturiesReadsBackAsWritten) {
  // Crosses the leap rules of 2000 (leap) and 2100 (not).
  for (std::int64_t day = 0; day < 200 * 366; ++day) {
    const std::string text = formatDate(day * 86400);
    const auto parsed = parseDate(text);
    ASSERT_TRUE(parsed.has_value()) << "day " << day << " written as " << text;
    ASSERT_EQ(*parsed, day * 86400) << "day " << day << " written as " << text;
  }
}

TEST(SettingDates, ValuesBetweenMidnightsShowTheirTimeOfDay) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {1798675200 + 3661, "2026-12-31 01:01:01 UTC"},
      {1798675200 + 86399, "2026-12-31 23:59:59 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {-86400, "1969-12-31"},
  };
  // -1 shows the floor division of splitSeconds: it is the last second of 1969-12-31, while -86400
  // is that day's midnight and so gets no suffix.
  for (const Case& c : cases) EXPECT_EQ(formatDate(c.seconds), c.text) << c.seconds;
}

TEST(SettingDates, ExtremeStoredValuesStillFormat) {
  // A damaged record may hold any number; showing it must not fail.
  for (std::int64_t seconds : {std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()}) {
    // Only a non-empty result is checked, as the text for such years is not asserted.
    EXPECT_FALSE(formatDate(seconds).empty()) << seconds;
  }
}

TEST(SettingDates, IsoTimesAreUtcToTheSecond) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00Z"},
               {1797142821, "2026-12-13T06:20:21Z"},
               {1709164799, "2024-02-28T23:59:59Z"},
               {-1, "1969-12-31T23:59:59Z"}};
  for (const auto& c : cases) EXPECT_EQ(vorn::formatIsoTime(c.seconds), c.text) << c.seconds;
}

}  // namespace
