// The HTML form of the usage report: one page that needs nothing but itself.
#include <vector>

#include "log/visible_text.h"
#include "output/html_escape.h"
#include "output/usage_chart.h"
#include "tools/vornctl/report_output.h"
#include "report/report_words.h"

namespace vornctl {

using namespace vorn::report;
namespace {

// The page's only stylesheet, copied into a style element by reportHtml. The page's content
// security policy allows inline style but no fetch, so a url() or @import added here would be
// refused when the page is shown. The class names (range, summary, key, notes, files) are the ones
// this file puts on its elements.
constexpr char style[] =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;margin:24px;"
    "color:#1f2328;max-width:1040px}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px}"
    ".range{color:#57606a;margin:0 0 16px}"
    "table{border-collapse:collapse;font-size:14px}"
    "th,td{padding:3px 10px;border-bottom:1px solid #d8dee4;text-align:right;"
    "font-variant-numeric:tabular-nums}"
    "th:first-child,td:first-child{text-align:left}"
    "th{background:#f6f8fa}"
    "table.summary th{background:none;font-weight:normal;color:#57606a}"
    "table.summary td{text-align:left;font-weight:600}"
    "figure{margin:16px 0}figcaption{font-size:13px;color:#57606a}"
    "svg{width:100%;height:auto;font-size:11px}"
    ".notes li{margin:2px 0}.files{color:#57606a;font-size:12px;word-break:break-all}"
    "td.key{text-align:left;word-break:break-all;max-width:480px}";

// The text of one cell: `text` shown as in the terminal, escaped.
std::string cellText(const std::string& text) {
  // Control characters are turned into readable text first, and then the result is escaped for
  // HTML. HostileTextsAreEscapedInHtml searches the page for exactly this composition of the two
  // calls.
  return vorn::escapeHtml(vorn::visibleText(text));
}

// The cells are pasted in as given, with no escaping. Each caller must pass either a fixed label
// or text it has already escaped. `cell` sets the tag for every cell in the row, "th" for heading
// rows and "td" otherwise.
void appendRow(std::string& html, const std::vector<std::string>& cells, const char* cell = "td") {
  html += "<tr>";
  for (const std::string& text : cells) {
    html += std::string("<") + cell + ">" + text + "</" + cell + ">";
  }
  html += "</tr>\n";
}

// Writes the summary as label/value rows. The peak, average, end, grants and pool-size rows appear
// only when report.known is set. The refusal and pool-full rows are always written, so an unknown
// period still shows zero counts.
void appendSummary(std::string& html, const UsageReport& report, const ReportCalendar& calendar) {
  html += "<table class=\"summary\">\n";
  // Only the value is escaped. Every label passed here is a string literal in this function.
  const auto line = [&](const char* label, const std::string& value) {
    appendRow(html, {label, vorn::escapeHtml(value)}, "td");
  };
  if (report.known) {
    line("Peak in use", std::to_string(report.peak) + ", first at " + calendar.text(report.peakAt) +
                            " (" + durationText(report.peakSeconds) + " at that level in all)");
    line("Average in use", twoDecimals(report.average));
    line("In use at the end", std::to_string(report.inUseAtEnd));
    line("Grants", std::to_string(report.grants));
    line("Pool size", poolRangeText(report));
  }
  // The total is the sum over all reasons. For example, 30 refusals for a full pool plus 2 for the
  // version give 32, which is the "Refusals: 32" that TheMorningInEachForm expects.
  std::int64_t refused = 0;
  for (const auto& [reason, count] : report.refusals) refused += count;
  line("Refusals", std::to_string(refused));
  // The lengths of the full intervals are added up. With no intervals the total is 0, the " in
  // all" tail is left out, and the row reads "0 times".
  std::int64_t fullSeconds = 0;
  for (const UsageReport::Interval& interval : report.fullIntervals) {
    fullSeconds += interval.to - interval.from;
  }
  line("Pool full", std::to_string(report.fullIntervals.size()) +
                        (report.fullIntervals.size() == 1 ? " time" : " times") +
                        (fullSeconds > 0 ? ", " + durationText(fullSeconds) + " in all" : ""));
  html += "</table>\n";
}

void appendSteps(std::string& html, const UsageReport& report, const ReportCalendar& calendar) {
  // A report with no steps gets neither a heading nor an empty table.
  if (report.steps.empty()) return;
  html += std::string("<h2>") + stepsHeading(report.request.every) + "</h2>\n<table class=\"steps\">\n";
  // The HTML has seven columns, where the JSON keeps the version and other refusals apart. Here
  // "Refused: version" adds the app-version and other counts together.
  appendRow(html, {report.request.every == ReportEvery::day ? "Day" : "Hour", "Peak", "Average",
                   "Full", "Refused: pool full", "Refused: version", "Refused: seat policy"},
            "th");
  for (const SpanFigures& step : report.steps) {
    // A step with no known seconds shows "-" for its peak and average rather than a 0 that would
    // read as a measured value. Refusals are still shown as numbers.
    const bool known = step.knownSeconds > 0;
    appendRow(html, {stepLabel(calendar, report.request.every, step),
                     known ? std::to_string(step.peak) : "-",
                     known ? twoDecimals(step.average()) : "-",
                     step.fullSeconds > 0 ? durationText(step.fullSeconds) : "-",
                     std::to_string(step.refused[refusedPoolFull]),
                     std::to_string(step.refused[refusedAppVersion] + step.refused[refusedOther]),
                     std::to_string(step.refused[refusedPolicy])});
  }
  html += "</table>\n";
}

void appendKeys(std::string& html, const UsageReport& report) {
  // The by-key table exists only when the request named a key.
  if (report.request.by == ReportBy::none) return;
  html += std::string("<h2>By ") + byWord(report.request.by) + "</h2>\n<table class=\"keys\">\n";
  appendRow(html, {keyHeading(report.request.by), "Grants", "Hours held", "Refused"}, "th");
  for (const UsageReport::KeyFigures& key : report.byKey) {
    // An empty key is shown as "(none)", and any other key goes through cellText. The key class
    // lets a long key wrap inside a 480px column instead of widening the table.
    html += "<tr><td class=\"key\">" + (key.key.empty() ? "(none)" : cellText(key.key)) + "</td>";
    // These figures are built here from numbers, so they are written without escaping.
    for (const std::string& figure :
         {std::to_string(key.grants), hoursText(key.heldSeconds), std::to_string(key.refusals)}) {
      html += "<td>" + figure + "</td>";
    }
    html += "</tr>\n";
  }
  html += "</table>\n";
}

void appendRefusals(std::string& html, const UsageReport& report) {
  html += "<h2>Refusals by reason</h2>\n";
  // The early return also skips the versions table. Version refusals are among the refusals, so
  // that table is empty whenever this branch is taken.
  if (report.refusals.empty()) {
    html += "<p>No grant was refused.</p>\n";
    return;
  }
  html += "<table class=\"refusals\">\n";
  appendRow(html, {"Reason", "Refusals"}, "th");
  for (const auto& [reason, count] : report.refusals) {
    appendRow(html, {vorn::escapeHtml(reasonText(reason)), std::to_string(count)});
  }
  html += "</table>\n";
  // The version table is appended only when some refusal carried a version.
  if (report.refusedVersions.empty()) return;
  html += "<h2>Refused for the application version</h2>\n<table class=\"versions\">\n";
  appendRow(html, {"Version the client had", "Refusals"}, "th");
  for (const auto& [version, count] : report.refusedVersions) {
    // An empty version reads "(none)", the same rule as for an empty key.
    appendRow(html, {version.empty() ? "(none)" : cellText(version), std::to_string(count)});
  }
  html += "</table>\n";
}

void appendRules(std::string& html, const UsageReport& report) {
  if (report.refusedRules.empty()) return;
  html += "<h2>Refused by the seat policy</h2>\n<table class=\"rules\">\n";
  appendRow(html, {"Rule", "Refusals"}, "th");
  for (const auto& [rule, count] : report.refusedRules) {
    // Rule names go through ruleText and are then escaped. An unnamed rule is shown as "(rule not
    // named)", as the policy test checks.
    appendRow(html, {vorn::escapeHtml(ruleText(rule)), std::to_string(count)});
  }
  html += "</table>\n";
}

void appendAdminActions(std::string& html, const UsageReport& report,
                        const ReportCalendar& calendar) {
  if (report.adminActions.empty()) return;
  html += "<h2>Administrator actions</h2>\n<table class=\"actions\">\n";
  appendRow(html, {"Time", "Account", "From", "Action", "Detail"}, "th");
  for (const UsageReport::AdminAction& action : report.adminActions) {
    // Every text in an action comes from people, so each one goes through cellText. Only the time,
    // which the calendar formats, is inserted as it is.
    appendRow(html, {calendar.text(action.time), cellText(action.by), cellText(action.from),
                     cellText(action.action), cellText(action.detail)});
  }
  html += "</table>\n";
}

void appendFullIntervals(std::string& html, const UsageReport& report,
                         const ReportCalendar& calendar) {
  html += "<h2>Pool full</h2>\n";
  // Unlike the optional sections, this heading is always written, and an empty list is stated in
  // words.
  if (report.fullIntervals.empty()) {
    html += "<p>The pool was never full.</p>\n";
    return;
  }
  html += "<table class=\"full\">\n";
  appendRow(html, {"From", "To", "For"}, "th");
  for (const UsageReport::Interval& interval : report.fullIntervals) {
    appendRow(html, {calendar.text(interval.from), calendar.text(interval.to),
                     durationText(interval.to - interval.from)});
  }
  html += "</table>\n";
}

}  // namespace

// Builds the whole page as one string. The section order is fixed, and a single calendar chosen by
// request.utc formats every time, so all times on the page share the zone named in the range line.
std::string reportHtml(const UsageReport& report) {
  const ReportCalendar calendar(report.request.utc);
  const std::string range = calendar.text(report.request.since) + " to " +
                            calendar.text(report.request.until) + " (" + calendar.name() + ")";
  // default-src 'none' blocks scripts, images, fonts and connections. style-src 'unsafe-inline' is
  // the one exception, and without it the inline style element below would not apply.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing but itself: no script, no fetch of any kind.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  // The range is escaped both here in the title and below in the range paragraph.
  html += vorn::escapeHtml("VORN usage report, " + range);
  html += std::string("</title>\n<style>") + style + "</style>\n</head>\n<body>\n";
  html += "<h1>VORN usage report</h1>\n<p class=\"range\">" + vorn::escapeHtml(range) + "</p>\n";
  appendSummary(html, report, calendar);
  // The chart and its caption appear only when the report has known usage, the same condition as
  // the summary's usage rows.
  if (report.known) {
    html += "<figure>\n" + vorn::usageChartSvg(report) +
            "<figcaption>Tokens in use: the most in each column (shaded) and the average "
            "(line), against the pool size (dashed). Red bands: the pool was full; marks "
            "above the chart: refusals.</figcaption>\n</figure>\n";
  }
  appendSteps(html, report, calendar);
  appendKeys(html, report);
  appendRefusals(html, report);
  appendRules(html, report);
  appendFullIntervals(html, report, calendar);
  appendAdminActions(html, report, calendar);
  if (!report.notes.empty()) {
    html += "<h2>Notes</h2>\n<ul class=\"notes\">\n";
    // Notes are texts built from log content, so they are escaped like any client text.
    for (const std::string& note : report.notes) html += "<li>" + cellText(note) + "</li>\n";
    html += "</ul>\n";
  }
  // The paragraph is written even when no file was read, and each file name follows a space.
  html += "<p class=\"files\">Usage files:";
  for (const std::string& file : report.files) html += " " + cellText(file);
  html += "</p>\n</body>\n</html>\n";
  return html;
}

}  // namespace vornctl
