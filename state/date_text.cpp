/*
 * Converts between seconds since 1970-01-01 00:00 UTC and date text in the proleptic Gregorian
 * calendar. parseDate checks the strict YYYY-MM-DD shape and that the day exists, turns the date
 * into a day count with daysFromCivil, and multiplies by the seconds of a day. The formatters go
 * the other way: splitSeconds floors the seconds into a day and a second of that day,
 * civilFromDays turns the day into a year, month and day, and snprintf lays them out.
 */
#include "state/date_text.h"

#include <cctype>
#include <cstdio>

namespace vorn {
namespace {

constexpr std::int64_t secondsPerDay = 86400;

bool isLeapYear(std::int64_t year) {
  // Century years are leap only when divisible by 400: 2000 is leap, 2100 is not.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(std::int64_t year, int month) {
  static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// Days since 1970-01-01 of a civil date, by counting 400-year eras from 0000-03-01
// (the leap day then falls at the end of each counted year).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // Example, 1970-01-01: the year drops to 1969, so era is 4 and yearOfEra 369; January is shifted
  // month 10, so dayOfYear is (1530 + 2) / 5 = 306; dayOfEra is 134685 + 92 - 3 + 306 = 135080,
  // and 4 * 146097 + 135080 - 719468 gives 0.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // Years were counted from March, so January and February belong to the next civil year.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The number of `count` digits at `text[start]`, or -1 when one of them is no digit.
int digitsAt(const std::string& text, std::size_t start, std::size_t count) {
  int value = 0;
  for (std::size_t i = start; i < start + count; ++i) {
    // The cast keeps a char with a negative value from reaching isdigit, where it is undefined.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parseDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  // Four digits cap the year at 9999; the lower bound refuses earlier years such as 0000.
  if (year < 1970 || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > daysInMonth(year, month)) return std::nullopt;
  return daysFromCivil(year, month, day) * secondsPerDay;
}

namespace {

// The day of `seconds` and the second within it. Floor division: a second before 1970
// belongs to the day before.
CivilDate splitSeconds(std::int64_t seconds, std::int64_t& secondOfDay) {
  std::int64_t days = seconds / secondsPerDay;
  // Division truncates toward zero: for -1, days is 0 and the remainder -1, so the fix-up gives
  // day -1 and second 86399, that is 1969-12-31 23:59:59.
  secondOfDay = seconds % secondsPerDay;
  if (secondOfDay < 0) {
    --days;
    secondOfDay += secondsPerDay;
  }
  return civilFromDays(days);
}

}  // namespace

std::string formatIsoTime(std::int64_t seconds) {
  std::int64_t secondOfDay = 0;
  const CivilDate date = splitSeconds(seconds, secondOfDay);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  return buffer;
}

std::string formatDate(std::int64_t seconds) {
  std::int64_t secondOfDay = 0;
  const CivilDate date = splitSeconds(seconds, secondOfDay);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", static_cast<long long>(date.year),
                date.month, date.day);
  std::string result = buffer;
  // A midnight shows as the bare date, so a date that parseDate took formats back to the same
  // text.
  if (secondOfDay != 0) {
    std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d UTC",
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    result += buffer;
  }
  return result;
}

}  // namespace vorn
