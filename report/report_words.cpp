/*
 * Turns the report's settings and figures into the words and numbers its forms print, one function
 * per word or figure, with no state kept between calls.
 */
#include "report/report_words.h"

#include <algorithm>
#include <cstdio>

#include "log/visible_text.h"

namespace vorn::report {

const char* stepsHeading(ReportEvery every) {
  return every == ReportEvery::day ? "Per day" : "Per hour";
}

const char* keyHeading(ReportBy by) {
  switch (by) {
    case ReportBy::login: return "Login";
    case ReportBy::computer: return "Computer";
    case ReportBy::token: return "Token identifier";
    case ReportBy::none: break;
  }
  // Reached for ReportBy::none, and for any value the switch does not name, so such a key gets an
  // empty heading.
  return "";
}

const char* byWord(ReportBy by) {
  switch (by) {
    case ReportBy::login: return "login";
    case ReportBy::computer: return "computer";
    case ReportBy::token: return "token";
    case ReportBy::none: break;
  }
  return "";
}

std::string stepLabel(const ReportCalendar& calendar, ReportEvery every, const SpanFigures& step) {
  return every == ReportEvery::day ? calendar.dateText(step.start) : calendar.minuteText(step.start);
}

std::string reasonText(const std::string& reason) {
  if (reason == "pool_full") return "pool full";
  if (reason == "app_version") return "application version";
  if (reason == "policy") return "seat policy";
  // Reasons other than the three known words are shown as the log wrote them, made visible.
  return vorn::visibleText(reason);
}

std::string ruleText(const std::string& rule) {
  return rule.empty() ? "(rule not named)" : vorn::visibleText(rule);
}

std::string twoDecimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

std::string hoursText(std::int64_t seconds) {
  // For example, 113400 seconds is 31.5 hours, printed as "31.50".
  return twoDecimals(static_cast<double>(seconds) / 3600.0);
}

std::string durationText(std::int64_t seconds) {
  // Smaller units are cut off, not rounded, and a negative length stays in seconds.
  if (seconds < 60) return std::to_string(seconds) + " s";
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const std::int64_t hours = minutes / 60;
  if (hours < 24) {
    // For example, 7830 s gives 130 minutes, then 2 hours with 10 over: "2 h 10 min".
    return std::to_string(hours) + " h" +
           (minutes % 60 != 0 ? " " + std::to_string(minutes % 60) + " min" : "");
  }
  // From a day on, minutes are dropped: 273600 s gives 76 hours, "3 d 4 h".
  return std::to_string(hours / 24) + " d" +
         (hours % 24 != 0 ? " " + std::to_string(hours % 24) + " h" : "");
}

std::string poolRangeText(const UsageReport& report) {
  // -1 means no known size yet; periods with a negative pool are skipped as unknown.
  std::int64_t least = -1;
  std::int64_t most = -1;
  for (const UsageReport::PoolPeriod& period : report.pool) {
    if (period.pool < 0) continue;
    least = least < 0 ? period.pool : std::min(least, period.pool);
    most = std::max(most, period.pool);
  }
  if (most < 0) return "not known";
  if (least == most) return std::to_string(most);
  return std::to_string(least) + " to " + std::to_string(most);
}

std::int64_t refusedIn(const SpanFigures& span) {
  std::int64_t sum = 0;
  for (const std::int64_t count : span.refused) sum += count;
  return sum;
}

}  // namespace vorn::report
