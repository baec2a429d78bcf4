/*
 * Turns a typed moment or a log line's UTC stamp into seconds since the epoch, and splits seconds
 * into the fields of the report's calendar, UTC or the local zone. civil is the base of the rest:
 * the day and hour starts and every text form are built on its fields and offset. The UTC path
 * does its day arithmetic through parseDate and formatDate; the local path uses mktime and
 * platform::toLocalTime. parseLogTime keeps the last day's midnight in thread-local state, reused
 * across consecutive lines.
 */
#include "report/report_time.h"

#include <cstdio>
#include <ctime>

#include "state/date_text.h"
#include "platform/local_time.h"

namespace vorn::report {
namespace {

constexpr std::int64_t secondsPerDay = 86400;

// The number of the `count` digits at `text[start]`, or -1 when one of them is no digit.
int digitsAt(std::string_view text, std::size_t start, std::size_t count) {
  int value = 0;
  for (std::size_t i = start; i < start + count; ++i) {
    // Reads count characters unchecked: each caller has checked the text's length first.
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Rounds down rather than toward zero: -1 second gives -1/86400 = 0 with remainder -1, so the day
// is -1, the one before the epoch.
std::int64_t floorDay(std::int64_t seconds) {
  std::int64_t day = seconds / secondsPerDay;
  if (seconds % secondsPerDay < 0) --day;
  return day;
}

// "HH:MM[:SS]" at `text[start]` to the end; false when it is not one.
bool readClock(const std::string& text, std::size_t start, TypedMoment& moment) {
  const std::size_t length = text.size() - start;
  // 5 characters is HH:MM, 8 is HH:MM:SS; any other length, trailing text included, fails.
  if (length != 5 && length != 8) return false;
  if (text[start + 2] != ':' || (length == 8 && text[start + 5] != ':')) return false;
  moment.hour = digitsAt(text, start, 2);
  moment.minute = digitsAt(text, start + 3, 2);
  // A clock without seconds reads as second 0, so T08:30 becomes 08:30:00.
  moment.second = length == 8 ? digitsAt(text, start + 6, 2) : 0;
  // digitsAt's -1 for a non-digit fails these range checks.
  return moment.hour >= 0 && moment.hour <= 23 && moment.minute >= 0 && moment.minute <= 59 &&
         moment.second >= 0 && moment.second <= 59;
}

}  // namespace

std::optional<TypedMoment> parseTypedMoment(const std::string& text) {
  // parseDate judges the date part; once it accepts, the fields are read at the fixed places 0, 5
  // and 8.
  const std::string date = text.substr(0, 10);
  if (!vorn::parseDate(date)) return std::nullopt;
  TypedMoment moment;
  moment.year = digitsAt(date, 0, 4);
  moment.month = digitsAt(date, 5, 2);
  moment.day = digitsAt(date, 8, 2);
  if (text.size() == 10) return moment;
  // Beyond the date, only a T followed by a clock running to the end is accepted.
  if (text[10] != 'T' || !readClock(text, 11, moment)) return std::nullopt;
  moment.dateOnly = false;
  return moment;
}

std::optional<std::int64_t> parseLogTime(std::string_view text) {
  // Only the exact 20-character form with T, two colons and a final Z is accepted.
  if (text.size() != 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  // Lines come in order, so most share the day of the line before: its midnight is
  // kept rather than computed again.
  thread_local char lastDate[10] = {};
  // thread_local, so each thread has its own cache; -1 marks one not filled yet.
  thread_local std::int64_t lastMidnight = -1;
  if (lastMidnight < 0 || text.compare(0, 10, std::string_view(lastDate, 10)) != 0) {
    const std::optional<std::int64_t> midnight = vorn::parseDate(std::string(text.substr(0, 10)));
    if (!midnight) return std::nullopt;
    // The date is cached only after parseDate accepted it.
    text.copy(lastDate, 10);
    lastMidnight = *midnight;
  }
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  // A clock of 13:05:09 adds 13*3600 + 5*60 + 9 = 47109 seconds to the day's midnight.
  return lastMidnight + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> ReportCalendar::toSeconds(const TypedMoment& moment) const {
  // Added to midnight on the UTC path; the local path hands the fields to mktime instead.
  const std::int64_t clock = moment.hour * 3600 + moment.minute * 60 + moment.second;
  if (utc_) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", moment.year, moment.month, moment.day);
    return *vorn::parseDate(date) + clock;
  }
  std::tm local{};
  local.tm_year = moment.year - 1900;
  local.tm_mon = moment.month - 1;
  local.tm_mday = moment.day;
  local.tm_hour = moment.hour;
  local.tm_min = moment.minute;
  local.tm_sec = moment.second;
  local.tm_isdst = -1;  // whichever is in force then
  const std::time_t seconds = std::mktime(&local);
  // mktime returns -1 when it cannot represent the time.
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

ReportCalendar::Civil ReportCalendar::civil(std::int64_t seconds) const {
  Civil result;
  std::tm local{};
  // When toLocalTime fails, the UTC arithmetic below is used instead.
  if (!utc_ && platform::toLocalTime(static_cast<std::time_t>(seconds), local)) {
    result.year = local.tm_year + 1900;
    result.month = local.tm_mon + 1;
    result.day = local.tm_mday;
    result.hour = local.tm_hour;
    result.minute = local.tm_min;
    result.second = local.tm_sec;
    char date[32];
    std::snprintf(date, sizeof date, "%04lld-%02d-%02d", static_cast<long long>(result.year),
                  result.month, result.day);
    if (const std::optional<std::int64_t> midnight = vorn::parseDate(date)) {
      // The offset is the local wall clock read as UTC minus the true seconds: a zone two hours
      // ahead gives 7200.
      result.offset =
          *midnight + result.hour * 3600 + result.minute * 60 + result.second - seconds;
    }
    return result;
  }
  // The calendar's own arithmetic lives with the date setting; its text of a midnight
  // is YYYY-MM-DD, the year written in full.
  const std::int64_t day = floorDay(seconds);
  const std::string date = vorn::formatDate(day * secondsPerDay);
  // Counted from the end: for a five-digit year the text has 11 characters, monthAt is 6, and the
  // year is the first 5.
  const std::size_t monthAt = date.size() - 5;
  result.year = std::stoll(date.substr(0, monthAt - 1));
  result.month = digitsAt(date, monthAt, 2);
  result.day = digitsAt(date, monthAt + 3, 2);
  // floorDay rounded down, so this lies in 0..86399 even before the epoch.
  const std::int64_t secondOfDay = seconds - day * secondsPerDay;
  result.hour = static_cast<int>(secondOfDay / 3600);
  result.minute = static_cast<int>(secondOfDay / 60 % 60);
  result.second = static_cast<int>(secondOfDay % 60);
  return result;
}

std::int64_t ReportCalendar::dayStart(std::int64_t seconds) const {
  const Civil c = civil(seconds);
  // Midnight by subtraction, right on any day whose offset has not changed since midnight.
  const std::int64_t byClock = seconds - (c.hour * 3600 + c.minute * 60 + c.second);
  if (utc_) return byClock;
  // On the day the clocks change, midnight was at another offset than now.
  TypedMoment midnight;
  midnight.year = static_cast<int>(c.year);
  midnight.month = c.month;
  midnight.day = c.day;
  const std::optional<std::int64_t> start = toSeconds(midnight);
  // The local midnight is used only when mktime found one not after seconds; otherwise the
  // subtraction stands.
  return start && *start <= seconds ? *start : byClock;
}

std::int64_t ReportCalendar::hourStart(std::int64_t seconds) const {
  const Civil c = civil(seconds);
  // Only minutes and seconds are taken off, so the hour is the local clock's.
  return seconds - (c.minute * 60 + c.second);
}

std::int64_t ReportCalendar::nextDayStart(std::int64_t seconds) const {
  // In UTC every day is 86400 seconds, so the next one starts at the next multiple.
  if (utc_) return (floorDay(seconds) + 1) * secondsPerDay;
  const Civil c = civil(seconds);
  TypedMoment next;
  next.year = static_cast<int>(c.year);
  next.month = c.month;
  next.day = c.day + 1;  // mktime carries it into the next month or year
  const std::optional<std::int64_t> start = toSeconds(next);
  // A day is never shorter than 22 hours, whatever the zone's changes.
  if (!start || *start <= seconds) return dayStart(seconds) + secondsPerDay;
  return *start;
}

std::string ReportCalendar::dateText(std::int64_t seconds) const {
  // Lengths 10, 16 and 19 cut YYYY-MM-DD HH:MM:SS to the date, the minute and the whole.
  return civilText(civil(seconds), 10);
}

std::string ReportCalendar::minuteText(std::int64_t seconds) const {
  return civilText(civil(seconds), 16);
}

std::string ReportCalendar::text(std::int64_t seconds) const {
  return civilText(civil(seconds), 19);
}

std::string ReportCalendar::isoText(std::int64_t seconds) const {
  const Civil c = civil(seconds);
  std::string result = civilText(c, 19);
  // The ninth character from the end is the space before the clock, whatever the year's width.
  result[result.size() - 9] = 'T';
  if (utc_) return result + 'Z';
  // An offset of -19800 is written -05:30.
  const std::int64_t size = c.offset < 0 ? -c.offset : c.offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", c.offset < 0 ? '-' : '+',
                static_cast<int>(size / 3600), static_cast<int>(size / 60 % 60));
  return result + zone;
}

std::string ReportCalendar::civilText(const Civil& c, std::size_t length) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string result = buffer;
  // A year beyond 9999 is written in full, so the length is counted from the end.
  result.resize(result.size() - (19 - length));
  return result;
}

}  // namespace vorn::report
