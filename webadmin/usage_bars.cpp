/*
 * Renders a bar chart of usage spans as a single SVG string. One vertical scale, the larger of the
 * pool size and the highest span peak, places every shape through the `y` mapping. For each span a
 * light bar shows the peak, with a narrower dark bar for the average drawn inside it. Labels go
 * under only every few spans, and a dashed line marks the pool when it is known.
 */
#include "webadmin/usage_bars.h"

#include <algorithm>
#include <cstdio>

#include "output/html_escape.h"
#include "report/report_time.h"

namespace vorn::webadmin {
namespace {

// Pixel sizes: `left` leaves room for the axis numbers, `bottom` for the span labels under the
// bars, and `top` for padding above the tallest bar.
constexpr int width = 720;
constexpr int height = 180;
constexpr int left = 40;
constexpr int bottom = 24;
constexpr int top = 10;

// One decimal place for every coordinate and average, so 12.345 is written as "12.3".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// "08:00" for an hour, "12-13" for a day.
std::string spanLabel(std::int64_t start, bool byHour, bool utc) {
  // Takes characters 11–15 for an hour and 5–9 for a day, so this relies on the fixed layout of
  // minuteText's text.
  const std::string minute = report::ReportCalendar(utc).minuteText(start);
  return byHour ? minute.substr(11, 5) : minute.substr(5, 5);
}

}  // namespace

std::string usageBarsSvg(const std::vector<report::SpanFigures>& spans, std::int64_t pool,
                         const std::string& title, bool byHour, bool utc) {
  // At least 1, so `y` never divides by zero; an unknown pool of -1 gives 1 here before the peaks
  // raise it.
  std::int64_t scale = std::max<std::int64_t>(pool, 1);
  for (const report::SpanFigures& span : spans) scale = std::max(scale, span.peak);
  const int plotWidth = width - left - 8;
  const int plotHeight = height - top - bottom;
  // With no spans the loop below does not run, and the full width only keeps `slot` defined.
  const double slot = spans.empty() ? plotWidth : static_cast<double>(plotWidth) / spans.size();
  // Maps a value to a pixel height: plotHeight is 180 − 10 − 24 = 146, so y(0) = 156 (the
  // baseline) and y(scale) = 10.
  auto y = [&](double value) { return top + plotHeight - plotHeight * value / scale; };

  std::string svg = "<svg class=\"chart\" role=\"img\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                    std::to_string(width) + " " + std::to_string(height) +
                    "\" xmlns=\"http://www.w3.org/2000/svg\"><title>" + escapeHtml(title) +
                    "</title>";
  svg += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + number(y(0)) + "\" x2=\"" +
         std::to_string(width - 8) + "\" y2=\"" + number(y(0)) + "\" stroke=\"#8a96a3\"/>";
  svg += "<text x=\"4\" y=\"" + number(y(scale) + 4) + "\" font-size=\"11\" fill=\"#5a6570\">" +
         std::to_string(scale) + "</text>";
  svg += "<text x=\"4\" y=\"" + number(y(0)) + "\" font-size=\"11\" fill=\"#5a6570\">0</text>";
  // 24 spans give a label on every third span, 8 labels in all; fewer than 16 spans label every
  // span.
  const std::size_t labelEvery = std::max<std::size_t>(1, spans.size() / 8);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const report::SpanFigures& span = spans[i];
    // Each slot keeps 10% free on either side. For example, 672 px over 24 spans gives a 28 px
    // slot and a 22.4 px bar that starts 2.8 px into the slot.
    const double x = left + i * slot + slot * 0.1;
    const double barWidth = slot * 0.8;
    // A span with no peak draws no bars but can still get its label.
    if (span.peak > 0) {
      svg += "<rect x=\"" + number(x) + "\" y=\"" + number(y(span.peak)) + "\" width=\"" +
             number(barWidth) + "\" height=\"" + number(y(0) - y(span.peak)) +
             "\" fill=\"#b9d3ee\"><title>" + spanLabel(span.start, byHour, utc) + ": peak " +
             std::to_string(span.peak) + ", average " + number(span.average()) +
             "</title></rect>";
      // The average bar is half the peak bar's width and is centred by moving it in a quarter of
      // that width.
      svg += "<rect x=\"" + number(x + barWidth * 0.25) + "\" y=\"" + number(y(span.average())) +
             "\" width=\"" + number(barWidth * 0.5) + "\" height=\"" +
             number(y(0) - y(span.average())) + "\" fill=\"#2f6fb0\"/>";
    }
    if (i % labelEvery == 0) {
      svg += "<text x=\"" + number(x) + "\" y=\"" + std::to_string(height - 6) +
             "\" font-size=\"10\" fill=\"#5a6570\">" + spanLabel(span.start, byHour, utc) +
             "</text>";
    }
  }
  // No line for an unknown pool (-1); a pool of 0 puts the line on the baseline.
  if (pool >= 0) {
    svg += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + number(y(pool)) + "\" x2=\"" +
           std::to_string(width - 8) + "\" y2=\"" + number(y(pool)) +
           "\" stroke=\"#a40e26\" stroke-dasharray=\"4 3\"/>";
  }
  svg += "</svg>";
  return svg;
}

}  // namespace vorn::webadmin
