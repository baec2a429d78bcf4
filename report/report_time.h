// The times of the usage report: the moments an operator types (--since, --until), the
// time form of the usage log's lines, and the calendar the report is shown in, local
// time or UTC: its texts, and where its days and hours begin. Local time is the C
// library's (the TZ variable on POSIX), read through platform/local_time.h and
// std::mktime. Pure functions and a plain value; a calendar may be used from one
// thread at a time, as std::mktime is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::report {

// A moment as typed, YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], before a time zone gives it
// its second.
struct TypedMoment {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool dateOnly = true;
};

// Reads `text`, which must be exactly one of the forms above, naming a real day of a
// year from 1970 to 9999 and a time from 00:00:00 to 23:59:59. Nothing otherwise.
std::optional<TypedMoment> parseTypedMoment(const std::string& text);

// Reads a time of the usage log: exactly YYYY-MM-DDTHH:MM:SSZ (UTC). Nothing otherwise.
std::optional<std::int64_t> parseLogTime(std::string_view text);

// The calendar a report is shown in.
class ReportCalendar {
 public:
  explicit ReportCalendar(bool utc) : utc_(utc) {}

  bool utc() const { return utc_; }

  // The first second of `moment` in this calendar. Nothing when the C library cannot
  // place it in local time.
  std::optional<std::int64_t> toSeconds(const TypedMoment& moment) const;

  // The first second of the day, and of the hour, that hold `seconds`.
  std::int64_t dayStart(std::int64_t seconds) const;
  std::int64_t hourStart(std::int64_t seconds) const;
  // The first second of the day after the one that holds `seconds` (23 or 25 hours
  // later on the days the clocks change).
  std::int64_t nextDayStart(std::int64_t seconds) const;

  // "2026-12-13 08:30:00", "2026-12-13 08:30" and "2026-12-13".
  std::string text(std::int64_t seconds) const;
  std::string minuteText(std::int64_t seconds) const;
  std::string dateText(std::int64_t seconds) const;
  // ISO 8601 with the offset from UTC: "2026-12-13T08:30:00+01:00", or "...Z" in UTC.
  std::string isoText(std::int64_t seconds) const;
  // "UTC" or "local time".
  const char* name() const { return utc_ ? "UTC" : "local time"; }

 private:
  struct Civil {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t offset = 0;  // seconds east of UTC
  };
  Civil civil(std::int64_t seconds) const;
  // The first `length` characters of "YYYY-MM-DD hh:mm:ss" (10, 16 or 19).
  static std::string civilText(const Civil& c, std::size_t length);

  bool utc_;
};

}  // namespace vorn::report
