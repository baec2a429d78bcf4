// The CSV form of the usage report, for spreadsheets: one table after another, each
// under a line with its title and a line of column headings, a blank line between
// them. Scripts read these tables, so a later figure is a column after the existing
// ones, or a table after the existing ones (after Notes): no table or column moves.
#include <vector>

#include "log/visible_text.h"
#include "tools/vornctl/report_output.h"
#include "report/report_words.h"

namespace vornctl {

using namespace vorn::report;
namespace {

// A text as one quoted field (RFC 4180).
std::string field(const std::string& text) {
  std::string shown = vorn::visibleText(text);
  // A spreadsheet computes a cell that begins so; a client's text must stay a text.
  if (!shown.empty() && (shown[0] == '=' || shown[0] == '+' || shown[0] == '-' || shown[0] == '@')) {
    shown.insert(shown.begin(), '\'');
  }
  std::string quoted = "\"";
  for (const char c : shown) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + '"';
}

void row(std::ostream& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) out << (i > 0 ? "," : "") << fields[i];
  out << "\r\n";
}

void table(std::ostream& out, const char* title, const std::vector<std::string>& headings) {
  out << "\r\n";
  row(out, {title});
  row(out, headings);
}

std::string number(std::int64_t value) { return std::to_string(value); }

}  // namespace

void writeReportCsv(std::ostream& out, const UsageReport& report) {
  const ReportCalendar calendar(report.request.utc);
  row(out, {"Summary"});
  row(out, {"Figure", "Value"});
  row(out, {"Since", calendar.text(report.request.since)});
  row(out, {"Until", calendar.text(report.request.until)});
  row(out, {"Times in", calendar.name()});
  if (report.known) {
    row(out, {"Known from", calendar.text(report.knownFrom)});
    row(out, {"Peak in use", number(report.peak)});
    row(out, {"Peak first at", calendar.text(report.peakAt)});
    row(out, {"Seconds at the peak", number(report.peakSeconds)});
    row(out, {"Average in use", twoDecimals(report.average)});
    row(out, {"In use at the end", number(report.inUseAtEnd)});
    row(out, {"Grants", number(report.grants)});
  }

  table(out, stepsHeading(report.request.every),
        {"Start", "End", "Known seconds", "Peak", "Average", "Full seconds",
         "Refused pool full", "Refused application version", "Refused other",
         "Refused seat policy"});
  for (const SpanFigures& step : report.steps) {
    const bool known = step.knownSeconds > 0;
    row(out, {calendar.text(step.start), calendar.text(step.end), number(step.knownSeconds),
              known ? number(step.peak) : "", known ? twoDecimals(step.average()) : "",
              number(step.fullSeconds), number(step.refused[refusedPoolFull]),
              number(step.refused[refusedAppVersion]), number(step.refused[refusedOther]),
              number(step.refused[refusedPolicy])});
  }

  if (report.request.by != ReportBy::none) {
    table(out, (std::string("By ") + byWord(report.request.by)).c_str(),
          {keyHeading(report.request.by), "Grants", "Hours held", "Refused"});
    for (const UsageReport::KeyFigures& key : report.byKey) {
      row(out, {field(key.key), number(key.grants), hoursText(key.heldSeconds), number(key.refusals)});
    }
  }

  table(out, "Refusals by reason", {"Reason", "Refusals"});
  for (const auto& [reason, count] : report.refusals) row(out, {field(reason), number(count)});

  table(out, "Refused for the application version", {"Application version", "Refusals"});
  for (const auto& [version, count] : report.refusedVersions) row(out, {field(version), number(count)});

  table(out, "Pool size", {"From", "To", "Pool"});
  for (const UsageReport::PoolPeriod& period : report.pool) {
    row(out, {calendar.text(period.from), calendar.text(period.to),
              period.pool < 0 ? "" : number(period.pool)});
  }

  table(out, "Pool full", {"From", "To", "Seconds"});
  for (const UsageReport::Interval& interval : report.fullIntervals) {
    row(out, {calendar.text(interval.from), calendar.text(interval.to),
              number(interval.to - interval.from)});
  }

  table(out, "Notes", {"Note"});
  for (const std::string& note : report.notes) row(out, {field(note)});

  table(out, "Refused by the seat policy", {"Rule", "Refusals"});
  for (const auto& [rule, count] : report.refusedRules) row(out, {field(rule), number(count)});

  table(out, "Administrator actions", {"Time", "Account", "From", "Action", "Detail"});
  for (const UsageReport::AdminAction& action : report.adminActions) {
    row(out, {calendar.text(action.time), field(action.by), field(action.from),
              field(action.action), field(action.detail)});
  }
}

}  // namespace vornctl
