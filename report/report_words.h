// The words and numbers that the forms of the usage report (text, CSV, JSON, HTML)
// share, so that each figure reads the same in all of them. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "report/report_time.h"
#include "report/usage_report.h"

namespace vorn::report {

// "Per day" or "Per hour".
const char* stepsHeading(ReportEvery every);
// "Login", "Computer" or "Token identifier".
const char* keyHeading(ReportBy by);
// "login", "computer", "token"; "" for none.
const char* byWord(ReportBy by);

// The step's own name: its date, or its date and hour.
std::string stepLabel(const ReportCalendar& calendar, ReportEvery every, const SpanFigures& step);

// A refusal's reason for people: "pool full", "application version", "seat policy", or
// the log's own word made visible (see log/visible_text.h).
std::string reasonText(const std::string& reason);
// A seat policy's rule for people: its name made visible, "(rule not named)" for "".
std::string ruleText(const std::string& rule);

// `value` with two decimals: "61.35".
std::string twoDecimals(double value);
// Hours with two decimals, from seconds: "31.50".
std::string hoursText(std::int64_t seconds);
// A length of time for people: "45 s", "12 min", "2 h 10 min", "3 d 4 h".
std::string durationText(std::int64_t seconds);

// The pool size over the known part: "150", "100 to 150", or "not known".
std::string poolRangeText(const UsageReport& report);

// The sum of a span's refusals.
std::int64_t refusedIn(const SpanFigures& span);

}  // namespace vorn::report
