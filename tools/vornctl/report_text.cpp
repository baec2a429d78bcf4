// The text form of the usage report, for the terminal.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "log/visible_text.h"
#include "tools/vornctl/report_output.h"
#include "report/report_words.h"

namespace vornctl {

using namespace vorn::report;
namespace {

// Full intervals listed at most; the CSV and JSON forms list them all.
constexpr std::size_t listedFullIntervals = 100;
// Columns are padded to the widest cell, but no wider than this: a very long client
// text makes its own row longer rather than every row.
constexpr std::size_t widestColumn = 40;

// Rows of cells: the first column left-aligned, the others right-aligned.
class TextTable {
 public:
  // Rows may differ in cell count; write() sizes the column list to the longest row.
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

  // Works in two passes: the first takes each column's width as its longest cell, capped at
  // widestColumn, and the second pads and joins the cells. Example: "ab" and a 50-character text
  // in column 0 give a width of 40, so "ab" gets 38 spaces and the long text gets none, so only
  // its own row runs past the column.
  void write(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const auto& cells : rows_) {
      // Widths only grow, so a short row never narrows the columns set by earlier, longer rows.
      widths.resize(std::max(widths.size(), cells.size()));
      for (std::size_t i = 0; i < cells.size(); ++i) {
        widths[i] = std::max(widths[i], std::min(cells[i].size(), widestColumn));
      }
    }
    for (const auto& cells : rows_) {
      std::string line;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // A cell wider than the capped width gets no padding, which keeps the size_t subtraction
        // from wrapping.
        const std::size_t pad = widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0;
        if (i == 0) {
          line += cells[i];
          // A one-cell row is not padded, so it has no trailing spaces.
          if (cells.size() > 1) line += std::string(pad, ' ');
        } else {
          // Two spaces separate columns, and the padding goes before the cell, which aligns it
          // right.
          line += "  " + std::string(pad, ' ') + cells[i];
        }
      }
      out << line << '\n';
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// When report.known is false nothing is printed at all, not even the grant or refusal counts.
void writeSummary(std::ostream& out, const UsageReport& report, const ReportCalendar& calendar) {
  if (!report.known) return;
  out << "Peak in use: " << report.peak << ", first at " << calendar.text(report.peakAt) << " ("
      << durationText(report.peakSeconds) << " at that level in all)\n";
  out << "Average in use: " << twoDecimals(report.average) << '\n';
  out << "In use at the end: " << report.inUseAtEnd << '\n';
  out << "Grants: " << report.grants << '\n';
  out << "Pool size: " << poolRangeText(report) << '\n';
  // The periods are listed only when the pool size changed within the range. A negative size
  // prints "not known".
  if (report.pool.size() > 1) {
    for (const UsageReport::PoolPeriod& period : report.pool) {
      out << "  " << (period.pool < 0 ? "not known" : std::to_string(period.pool)) << " from "
          << calendar.text(period.from) << '\n';
    }
  }
  // The refusal total is the sum of every reason's count.
  std::int64_t refused = 0;
  for (const auto& [reason, count] : report.refusals) refused += count;
  out << "Refusals: " << refused << '\n';
  // Example: full intervals 0–60 and 100–160 give "Pool full: 2 times, " followed by
  // durationText(120) and " in all". With no intervals the line reads "0 times" and has no
  // duration.
  std::int64_t fullSeconds = 0;
  for (const UsageReport::Interval& interval : report.fullIntervals) {
    fullSeconds += interval.to - interval.from;
  }
  out << "Pool full: " << report.fullIntervals.size()
      << (report.fullIntervals.size() == 1 ? " time" : " times")
      << (fullSeconds > 0 ? ", " + durationText(fullSeconds) + " in all" : "") << '\n';
}

// Prints one row per step of request.every. A step with no known seconds shows "-" for peak and
// average instead of zero figures, and a step that was never full shows "-" under Full. Refused
// always shows a number.
void writeSteps(std::ostream& out, const UsageReport& report, const ReportCalendar& calendar) {
  if (report.steps.empty()) return;
  TextTable table;
  table.row({stepsHeading(report.request.every), "Peak", "Average", "Full", "Refused"});
  for (const SpanFigures& step : report.steps) {
    const bool known = step.knownSeconds > 0;
    table.row({stepLabel(calendar, report.request.every, step),
               known ? std::to_string(step.peak) : "-", known ? twoDecimals(step.average()) : "-",
               step.fullSeconds > 0 ? durationText(step.fullSeconds) : "-",
               std::to_string(refusedIn(step))});
  }
  out << '\n';
  table.write(out);
}

void writeKeys(std::ostream& out, const UsageReport& report) {
  // Nothing is printed unless a grouping was asked for. If one was asked for but no key has
  // figures, one line says so instead of printing an empty table.
  if (report.request.by == ReportBy::none) return;
  out << '\n';
  if (report.byKey.empty()) {
    out << "By " << byWord(report.request.by) << ": no grants or refusals in the range\n";
    return;
  }
  TextTable table;
  table.row({keyHeading(report.request.by), "Grants", "Hours held", "Refused"});
  for (const UsageReport::KeyFigures& key : report.byKey) {
    // An empty key prints as "(none)"; any other key passes through visibleText.
    table.row({key.key.empty() ? "(none)" : vorn::visibleText(key.key), std::to_string(key.grants),
               hoursText(key.heldSeconds), std::to_string(key.refusals)});
  }
  table.write(out);
}

void writeRefusals(std::ostream& out, const UsageReport& report) {
  if (report.refusals.empty()) return;
  out << "\nRefusals by reason\n";
  TextTable table;
  for (const auto& [reason, count] : report.refusals) {
    // The two leading spaces are part of the first cell, so they count toward that column's width.
    table.row({"  " + reasonText(reason), std::to_string(count)});
  }
  table.write(out);
  // Each breakdown is its own table, so its column widths are independent of the reason table
  // above it.
  if (!report.refusedVersions.empty()) {
    out << "\nRefused for the application version, by the version the client had\n";
    TextTable versions;
    for (const auto& [version, count] : report.refusedVersions) {
      versions.row({"  " + (version.empty() ? "(none)" : vorn::visibleText(version)),
                    std::to_string(count)});
    }
    versions.write(out);
  }
  if (!report.refusedRules.empty()) {
    out << "\nRefused by the seat policy, by rule\n";
    TextTable rules;
    for (const auto& [rule, count] : report.refusedRules) {
      rules.row({"  " + ruleText(rule), std::to_string(count)});
    }
    rules.write(out);
  }
}

void writeFullIntervals(std::ostream& out, const UsageReport& report,
                        const ReportCalendar& calendar) {
  if (report.fullIntervals.empty()) return;
  out << "\nPool full (as many tokens in use as the pool has)\n";
  // Stops at listedFullIntervals; for example, 130 intervals print 100 lines and then "and 30
  // more".
  for (std::size_t i = 0; i < report.fullIntervals.size() && i < listedFullIntervals; ++i) {
    const UsageReport::Interval& interval = report.fullIntervals[i];
    out << "  " << calendar.text(interval.from) << " to " << calendar.text(interval.to) << "  ("
        << durationText(interval.to - interval.from) << ")\n";
  }
  if (report.fullIntervals.size() > listedFullIntervals) {
    out << "  and " << report.fullIntervals.size() - listedFullIntervals
        << " more (--csv or --json lists them all)\n";
  }
}

void writeAdminActions(std::ostream& out, const UsageReport& report,
                       const ReportCalendar& calendar) {
  if (report.adminActions.empty()) return;
  out << "\nAdministrator actions (web administration)\n";
  TextTable actions;
  for (const UsageReport::AdminAction& action : report.adminActions) {
    // Every text that comes from the record passes through visibleText before it is printed.
    actions.row({"  " + calendar.text(action.time), vorn::visibleText(action.by),
                 vorn::visibleText(action.from), vorn::visibleText(action.action),
                 vorn::visibleText(action.detail)});
  }
  actions.write(out);
}

}  // namespace

void writeReportText(std::ostream& out, const UsageReport& report) {
  // Every time in the report is written in the calendar chosen by request.utc, and its name is
  // printed in the heading.
  const ReportCalendar calendar(report.request.utc);
  out << "VORN usage report, " << calendar.text(report.request.since) << " to "
      << calendar.text(report.request.until) << " (" << calendar.name() << ")\n";
  // When several logs were merged, every file is listed. One file is named alone. Several files of
  // one log show the first in full, then only the file name of the last, and the count.
  if (report.logs > 1) {
    out << "Usage files of " << report.logs << " logs, merged:\n";
    for (const std::string& file : report.files) out << "  " << vorn::visibleText(file) << '\n';
  } else if (report.files.size() == 1) {
    out << "Usage file: " << vorn::visibleText(report.files.front()) << '\n';
  } else if (!report.files.empty()) {
    const std::string newest = std::filesystem::path(report.files.back()).filename().string();
    out << "Usage files: " << vorn::visibleText(report.files.front()) << " to "
        << vorn::visibleText(newest) << " ("
        << report.files.size() << " files)\n";
  }
  // The sections always come in this order. Each writer prints nothing when its data is empty, and
  // each section after the summary starts with its own blank line.
  writeSummary(out, report, calendar);
  writeSteps(out, report, calendar);
  writeKeys(out, report);
  writeRefusals(out, report);
  writeFullIntervals(out, report, calendar);
  writeAdminActions(out, report, calendar);
  if (!report.notes.empty()) {
    out << "\nNotes\n";
    for (const std::string& note : report.notes) out << "  " << vorn::visibleText(note) << '\n';
  }
}

}  // namespace vornctl
