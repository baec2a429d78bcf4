// The report's times: what an operator may type, the log's time form, and the days and
// hours of a calendar in UTC and in a local time whose clocks change.
#include "report/report_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/usage_fixture.h"

namespace vorn::report {
namespace {

using fixture::at;

// Central European time, written out so that no time zone file is needed: UTC+1, and
// UTC+2 from the last Sunday of March (02:00) to the last Sunday of October (03:00).
// Set for one test and restored afterwards.
class CentralEuropeanTime {
 public:
  CentralEuropeanTime() {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      previous_ = old;
    }
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~CentralEuropeanTime() {
    if (had_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string previous_;
};

TEST(ReportTime, TypedMomentsAreExactlyTheThreeForms) {
  struct Case {
    const char* text;
    bool valid;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool dateOnly = false;
  } const cases[] = {
      {"2026-11-30", true, 0, 0, 0, true},
      {"2026-11-30T08:30", true, 8, 30, 0, false},
      {"2026-11-30T08:30:15", true, 8, 30, 15, false},
      {"2024-02-29T23:59:59", true, 23, 59, 59, false},
      {"2026-11-30T00:00", true, 0, 0, 0, false},
      {"2026-02-29", false},
      {"2026-11-30 08:30", false},
      {"2026-11-30T8:30", false},
      {"2026-11-30T08", false},
      {"2026-11-30T24:00", false},
      {"2026-11-30T08:60", false},
      {"2026-11-30T08:30:60", false},
      {"2026-11-30T08:30:15Z", false},
      {"2026-11-30T08:30:15+01:00", false},
      {"1969-12-31", false},
      {"26-12-14", false},
      {"", false},
      {"today", false},
  };
  for (const Case& c : cases) {
    const std::optional<TypedMoment> moment = parseTypedMoment(c.text);
    ASSERT_EQ(moment.has_value(), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(moment->year, std::atoi(c.text)) << c.text;
    EXPECT_EQ(moment->hour, c.hour) << c.text;
    EXPECT_EQ(moment->minute, c.minute) << c.text;
    EXPECT_EQ(moment->second, c.second) << c.text;
    EXPECT_EQ(moment->dateOnly, c.dateOnly) << c.text;
  }
}

TEST(ReportTime, LogTimesAreUtcWithSeconds) {
  EXPECT_EQ(parseLogTime("2026-11-30T08:30:15Z"), at(8, 30) + 15);
  // The day of the line before is kept; a new day must still be read as such.
  EXPECT_EQ(parseLogTime("2026-11-30T23:59:59Z"), at(23, 59) + 59);
  EXPECT_EQ(parseLogTime("2026-12-01T00:00:00Z"), at(24, 0));
  EXPECT_EQ(parseLogTime("1970-01-01T00:00:00Z"), 0);
  for (const char* bad : {"2026-11-30T08:30:15", "2026-11-30T08:30Z", "2026-11-30t08:30:15Z",
                          "2026-13-14T08:30:15Z", "2026-11-30T08:30:61Z", "2026-11-30T08:30:15z",
                          "2026-11-30T08:30:15.5Z"}) {
    EXPECT_FALSE(parseLogTime(bad).has_value()) << bad;
  }
}

TEST(ReportTime, UtcDaysAndHours) {
  const ReportCalendar utc(true);
  TypedMoment moment = *parseTypedMoment("2026-11-30T08:30");
  EXPECT_EQ(utc.toSeconds(moment), at(8, 30));
  EXPECT_EQ(utc.dayStart(at(8, 30) + 7), fixture::monday);
  EXPECT_EQ(utc.hourStart(at(8, 30) + 7), at(8, 0));
  EXPECT_EQ(utc.nextDayStart(at(8, 30)), fixture::monday + 86400);
  EXPECT_EQ(utc.text(at(8, 30) + 7), "2026-11-30 08:30:07");
  EXPECT_EQ(utc.minuteText(at(8, 30) + 7), "2026-11-30 08:30");
  EXPECT_EQ(utc.dateText(at(8, 30) + 7), "2026-11-30");
  EXPECT_EQ(utc.isoText(at(8, 30) + 7), "2026-11-30T08:30:07Z");
  EXPECT_STREQ(utc.name(), "UTC");
}

TEST(ReportTime, LocalDaysFollowTheClockChanges) {
  CentralEuropeanTime zone;
  const ReportCalendar local(false);
  // 2026-03-29: the clocks go from 02:00 to 03:00, a day of 23 hours.
  const std::int64_t march29 = *local.toSeconds(*parseTypedMoment("2026-03-29"));
  EXPECT_EQ(march29, 1774738800);  // 2026-03-28 23:00 UTC
  EXPECT_EQ(local.nextDayStart(march29) - march29, 23 * 3600);
  EXPECT_EQ(local.dayStart(march29 + 20 * 3600), march29);
  EXPECT_EQ(local.isoText(march29), "2026-03-29T00:00:00+01:00");
  EXPECT_EQ(local.isoText(march29 + 3 * 3600), "2026-03-29T04:00:00+02:00");
  // 2026-10-25: back from 03:00 to 02:00, 25 hours.
  const std::int64_t october25 = *local.toSeconds(*parseTypedMoment("2026-10-25"));
  EXPECT_EQ(local.nextDayStart(october25) - october25, 25 * 3600);
  EXPECT_EQ(local.text(fixture::monday), "2026-11-30 01:00:00");
  EXPECT_EQ(local.hourStart(at(8, 30) + 7), at(8, 0));
  EXPECT_EQ(local.dayStart(at(23, 30)), at(23, 0));  // the next day begins at 23:00 UTC
  EXPECT_EQ(local.toSeconds(*parseTypedMoment("2026-11-30T09:30")), at(8, 30));
  EXPECT_STREQ(local.name(), "local time");
}

}  // namespace
}  // namespace vorn::report
