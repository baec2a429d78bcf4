/*
 * Draws a usage report as one SVG string. The Chart constructor picks the vertical scale from the
 * report's peak and pool sizes; svg() then appends layers in a fixed order, so later ones are
 * drawn over earlier ones: pool-full shading, grid and labels, the in-use area with its average
 * line, the dashed pool line, the refusal marks above the plot, and the legend. x() maps times
 * from knownFrom to the request's end linearly across the plot, and y() maps 0..top_ from the
 * plot's bottom to its top. Chart keeps the report by reference, so usageChartSvg builds and uses
 * it within one expression.
 */
#include "output/usage_chart.h"

#include <algorithm>
#include <cstdio>

#include "output/html_escape.h"
#include "report/report_time.h"

namespace vorn {
namespace {

using report::ReportCalendar;
using report::SpanFigures;
using report::UsageReport;

// The drawing's own units; the page scales it to its width.
constexpr double width = 960;
constexpr double height = 340;
constexpr double plotLeft = 52;
constexpr double plotRight = 944;
// The three refusal rows sit at plotTop - 12, - 22 and - 32, each 8 high.
constexpr double plotTop = 58;  // room above for three rows of refusal marks
constexpr double plotBottom = 300;

constexpr char inUseColour[] = "#0969da";
constexpr char poolColour[] = "#8250df";
constexpr char fullColour[] = "#cf222e";
constexpr char versionColour[] = "#bf8700";
constexpr char policyColour[] = "#1b7c83";

// One decimal is enough for coordinates in a drawing 960 units wide.
std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

std::string opacity(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// A step of 1, 2 or 5 times a power of ten that cuts 0..`most` into at most six parts.
std::int64_t tickStep(std::int64_t most) {
  for (std::int64_t power = 1;; power *= 10) {
    for (const std::int64_t factor : {1, 2, 5}) {
      if (most <= 6 * factor * power) return factor * power;
    }
  }
}

class Chart {
 public:
  explicit Chart(const UsageReport& report)
      : report_(report), calendar_(report.request.utc), from_(report.knownFrom),
        to_(report.request.until) {
    // The floor of 1 keeps top_ above zero, so y() never divides by zero; pool sizes of unknown
    // periods are negative and cannot raise the maximum.
    std::int64_t most = std::max<std::int64_t>(report.peak, 1);
    for (const UsageReport::PoolPeriod& period : report.pool) most = std::max(most, period.pool);
    step_ = tickStep(most);
    // Rounds most up to a whole step: 37 with step 10 gives 40, so the grid has lines at 0, 10,
    // 20, 30 and 40.
    top_ = (most + step_ - 1) / step_ * step_;
  }

  std::string svg() const {
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + number(width) +
                      " " + number(height) + "\" role=\"img\" class=\"usage-chart\">\n";
    out += "<title>Tokens in use against the pool size, " +
           vorn::escapeHtml(calendar_.text(from_) + " to " + calendar_.text(to_)) + "</title>\n";
    appendFull(out);
    appendGrid(out);
    appendInUse(out);
    appendPool(out);
    appendRefusals(out);
    appendLegend(out);
    out += "</svg>\n";
    return out;
  }

 private:
  double x(std::int64_t time) const {
    return plotLeft + (plotRight - plotLeft) * static_cast<double>(time - from_) /
                          static_cast<double>(to_ - from_);
  }
  double y(double inUse) const {
    return plotBottom - (plotBottom - plotTop) * inUse / static_cast<double>(top_);
  }

  void appendFull(std::string& out) const {
    // Shading is drawn first so that everything else lies over it.
    out += "<g class=\"full\" fill=\"" + std::string(fullColour) + "\">\n";
    for (const SpanFigures& column : report_.chart) {
      if (column.fullSeconds == 0) continue;
      // The share of the column's span that the pool was full sets its opacity: half the span full
      // gives 0.08 + 0.2 * 0.5 = 0.18.
      const double share = static_cast<double>(column.fullSeconds) /
                           static_cast<double>(column.end - column.start);
      // A width of at least 0.5 keeps very short columns visible.
      out += "<rect x=\"" + number(x(column.start)) + "\" y=\"" + number(plotTop) +
             "\" width=\"" + number(std::max(x(column.end) - x(column.start), 0.5)) +
             "\" height=\"" + number(plotBottom - plotTop) + "\" fill-opacity=\"" +
             opacity(0.08 + 0.2 * share) + "\"/>\n";
    }
    out += "</g>\n";
  }

  void appendGrid(std::string& out) const {
    out += "<g class=\"grid\" stroke=\"#d8dee4\" stroke-width=\"1\">\n";
    // Labels are gathered apart and emitted after the lines in their own group, with their own
    // fill, so text lies over the grid.
    std::string labels;
    for (std::int64_t value = 0; value <= top_; value += step_) {
      out += "<line x1=\"" + number(plotLeft) + "\" x2=\"" + number(plotRight) + "\" y1=\"" +
             number(y(static_cast<double>(value))) + "\" y2=\"" +
             number(y(static_cast<double>(value))) + "\"/>\n";
      labels += "<text x=\"" + number(plotLeft - 6) + "\" y=\"" +
                number(y(static_cast<double>(value)) + 4) + "\" text-anchor=\"end\">" +
                std::to_string(value) + "</text>\n";
    }
    for (const std::int64_t tick : timeTicks()) {
      // Time lines run 4 units below the plot as ticks under the axis.
      out += "<line x1=\"" + number(x(tick)) + "\" x2=\"" + number(x(tick)) + "\" y1=\"" +
             number(plotTop) + "\" y2=\"" + number(plotBottom + 4) + "\"/>\n";
      labels += "<text x=\"" + number(x(tick)) + "\" y=\"" + number(plotBottom + 18) +
                "\" text-anchor=\"middle\">" + vorn::escapeHtml(tickLabel(tick)) + "</text>\n";
    }
    out += "</g>\n<g class=\"labels\" fill=\"#57606a\">\n" + labels + "</g>\n";
  }

  // The most in use in each column as a shaded area, the average as a line over it.
  void appendInUse(std::string& out) const {
    std::string area;
    std::string average;
    bool open = false;
    double lastX = 0;
    for (const SpanFigures& column : report_.chart) {
      // A column with no known seconds breaks the area: the open piece is closed down to the
      // baseline at the last right edge, and the next known column starts a new piece.
      if (column.knownSeconds == 0) {
        if (open) area += "L" + number(lastX) + "," + number(plotBottom) + "Z";
        open = false;
        continue;
      }
      const double left = x(column.start);
      lastX = x(column.end);
      const double peak = y(static_cast<double>(column.peak));
      const double mean = y(column.average());
      if (!open) {
        area += "M" + number(left) + "," + number(plotBottom);
        average += "M" + number(left) + "," + number(mean);
        open = true;
      }
      // Each column adds a flat step at its peak from its left to its right edge; the average line
      // does the same at its mean.
      area += "L" + number(left) + "," + number(peak) + "L" + number(lastX) + "," + number(peak);
      average += "L" + number(left) + "," + number(mean) + "L" + number(lastX) + "," + number(mean);
    }
    if (open) area += "L" + number(lastX) + "," + number(plotBottom) + "Z";
    out += "<path class=\"in-use\" d=\"" + area + "\" fill=\"" + inUseColour +
           "\" fill-opacity=\"0.35\" stroke=\"none\"/>\n";
    out += "<path class=\"average\" d=\"" + average + "\" fill=\"none\" stroke=\"" + inUseColour +
           "\" stroke-width=\"1.5\"/>\n";
  }

  void appendPool(std::string& out) const {
    std::string path;
    std::int64_t previousEnd = -1;
    for (const UsageReport::PoolPeriod& period : report_.pool) {
      // A negative pool size means the size is unknown; the line breaks there.
      if (period.pool < 0) {
        previousEnd = -1;
        continue;
      }
      const double level = y(static_cast<double>(period.pool));
      // A period that starts where the previous one ended continues the line with L, which draws
      // the vertical step between sizes; otherwise M starts a new piece.
      path += (previousEnd == period.from ? "L" : "M") + number(x(period.from)) + "," +
              number(level) + "L" + number(x(period.to)) + "," + number(level);
      previousEnd = period.to;
    }
    out += "<path class=\"pool\" d=\"" + path + "\" fill=\"none\" stroke=\"" + poolColour +
           "\" stroke-width=\"2\" stroke-dasharray=\"6 4\"/>\n";
  }

  // A mark above the chart for each column with refusals, a row for each reason, its
  // count in its title.
  void appendRefusals(std::string& out) const {
    struct Row {
      const char* className;
      const char* colour;
      const char* words;
      double top;
    };
    const Row full{"refusal-pool-full", fullColour, " refused, pool full, ", plotTop - 12};
    const Row version{"refusal-version", versionColour, " refused for the application version, ",
                      plotTop - 22};
    const Row policy{"refusal-policy", policyColour, " refused by the seat policy, ", plotTop - 32};
    out += "<g class=\"refusals\">\n";
    for (const SpanFigures& column : report_.chart) {
      const double left = x(column.start);
      // At least 2 units wide, so a refusal in a narrow column still shows.
      const double across = std::max(x(column.end) - left, 2.0);
      const std::string when = calendar_.text(column.start) + " to " + calendar_.text(column.end);
      // Captures out, left, across and when by reference; a zero count draws nothing.
      const auto mark = [&](const Row& row, std::int64_t count) {
        if (count == 0) return;
        out += std::string("<rect class=\"") + row.className + "\" x=\"" + number(left) +
               "\" y=\"" + number(row.top) + "\" width=\"" + number(across) +
               "\" height=\"8\" fill=\"" + row.colour + "\"><title>" +
               vorn::escapeHtml(std::to_string(count) + row.words + when) + "</title></rect>\n";
      };
      mark(full, column.refused[report::refusedPoolFull]);
      // The version row counts refusals for the application version together with those of other
      // reasons.
      mark(version,
           column.refused[report::refusedAppVersion] + column.refused[report::refusedOther]);
      mark(policy, column.refused[report::refusedPolicy]);
    }
    out += "</g>\n";
  }

  void appendLegend(std::string& out) const {
    struct Key {
      const char* colour;
      const char* text;
      double opacity;
      bool line;
    };
    const Key keys[] = {{inUseColour, "in use (most per column, average)", 0.6, false},
                        {poolColour, "pool size", 1, true},
                        {fullColour, "pool full", 0.2, false},
                        {fullColour, "refused: pool full", 1, false},
                        {versionColour, "refused: application version", 1, false},
                        {policyColour, "refused: seat policy", 1, false}};
    // Keys run left to right from the plot's left edge.
    double at = plotLeft;
    out += "<g class=\"legend\" fill=\"#1f2328\">\n";
    for (const Key& key : keys) {
      if (key.line) {
        out += "<line x1=\"" + number(at) + "\" x2=\"" + number(at + 14) + "\" y1=\"14\" y2=\"14\" "
               "stroke=\"" + key.colour + "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/>\n";
      } else {
        out += "<rect x=\"" + number(at) + "\" y=\"9\" width=\"14\" height=\"10\" fill=\"" +
               key.colour + "\" fill-opacity=\"" + opacity(key.opacity) + "\"/>\n";
      }
      out += "<text x=\"" + number(at + 19) + "\" y=\"18\">" + key.text + "</text>\n";
      // Advances by 30 plus 6 units per character of the text: "pool size" has 9 characters, so
      // the next key starts 84 units further.
      at += 30 + 6.0 * static_cast<double>(std::char_traits<char>::length(key.text));
    }
    out += "</g>\n";
  }

  // Times for the axis: whole hours or days, no more than about eight, each with room
  // for its label.
  std::vector<std::int64_t> timeTicks() const {
    std::vector<std::int64_t> ticks = wholeTicks();
    // Drops ticks within 36 units of the drawing's right edge, where their centred labels would
    // not fit.
    ticks.erase(std::remove_if(ticks.begin(), ticks.end(),
                               [&](std::int64_t tick) { return x(tick) > width - 36; }),
                ticks.end());
    return ticks;
  }

  std::vector<std::int64_t> wholeTicks() const {
    const std::int64_t length = to_ - from_;
    std::vector<std::int64_t> ticks;
    static constexpr std::int64_t hourSteps[] = {1, 2, 3, 6, 12};
    for (const std::int64_t hours : hourSteps) {
      // Uses the smallest of 1, 2, 3, 6 or 12 hours that cuts the range into at most eight steps:
      // a 10-hour range gives 10 one-hour steps, too many, then 5 two-hour steps.
      if (length / (hours * 3600) > 8) continue;
      // Counting from the start of the day keeps ticks on whole hours; those before from_ are
      // skipped.
      for (std::int64_t tick = calendar_.dayStart(from_); tick <= to_; tick += hours * 3600) {
        if (tick >= from_) ticks.push_back(tick);
      }
      return ticks;
    }
    // Otherwise every ceil(days / 8) days, at least 1: a 30-day range gives (30 + 7) / 8 = 4.
    const std::int64_t days = std::max<std::int64_t>(1, (length / 86400 + 7) / 8);
    std::int64_t tick = calendar_.dayStart(from_);
    // The first tick is the first day start not before from_.
    if (tick < from_) tick = calendar_.nextDayStart(tick);
    while (tick <= to_) {
      ticks.push_back(tick);
      // Steps by the calendar's day starts rather than by fixed 86400 seconds.
      for (std::int64_t i = 0; i < days; ++i) tick = calendar_.nextDayStart(tick);
    }
    return ticks;
  }

  std::string tickLabel(std::int64_t tick) const {
    // Ranges up to 96 hours show the time to the minute without the text's first five characters;
    // longer ranges show dates.
    if (to_ - from_ <= 8 * 12 * 3600) return calendar_.minuteText(tick).substr(5);
    return calendar_.dateText(tick);
  }

  const UsageReport& report_;
  const ReportCalendar calendar_;
  const std::int64_t from_;
  const std::int64_t to_;
  std::int64_t step_ = 1;
  std::int64_t top_ = 1;
};

}  // namespace

std::string usageChartSvg(const UsageReport& report) { return Chart(report).svg(); }

}  // namespace vorn
