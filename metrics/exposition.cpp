#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace vorn {
namespace {

// Numbers as Prometheus reads them: whole numbers in full (counts stay readable),
// others in the shortest form that reads back as the same double.
void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Up to 2^53 every whole number is a double of its own.
  constexpr double exactWholeNumbers = 9007199254740992.0;
  char buffer[32];
  std::to_chars_result written{};
  if (std::trunc(value) == value && std::fabs(value) <= exactWholeNumbers) {
    written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
  } else {
    written = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  out.append(buffer, written.ptr);
}

// A help text: backslash and line end escaped.
void appendHelp(std::string& out, const std::string& help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A label value: backslash, double quote and line end escaped.
void appendLabelValue(std::string& out, const std::string& value) {
  for (char c : value) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// One sample line: `name`, the labels of `labels` followed by `extra` if it has a
// name, and the value.
void appendLine(std::string& out, const std::string& name, const std::vector<MetricLabel>& labels,
                const MetricLabel& extra, double value) {
  out += name;
  if (!labels.empty() || !extra.name.empty()) {
    out += '{';
    bool first = true;
    const auto appendLabel = [&](const MetricLabel& label) {
      if (!first) out += ',';
      first = false;
      out += label.name;
      out += "=\"";
      appendLabelValue(out, label.value);
      out += '"';
    };
    for (const MetricLabel& label : labels) appendLabel(label);
    if (!extra.name.empty()) appendLabel(extra);
    out += '}';
  }
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::histogram:
      return "histogram";
    case MetricType::gauge:
      break;
  }
  return "gauge";
}

void appendHistogram(std::string& out, const std::string& name, const MetricSample& sample) {
  const HistogramValue& histogram = sample.histogram;
  std::string bound;
  for (const HistogramValue::Bucket& bucket : histogram.buckets) {
    bound.clear();
    appendNumber(bound, bucket.upperBound);
    appendLine(out, name + "_bucket", sample.labels, {"le", bound},
               static_cast<double>(bucket.cumulativeCount));
  }
  appendLine(out, name + "_bucket", sample.labels, {"le", "+Inf"},
             static_cast<double>(histogram.count));
  appendLine(out, name + "_sum", sample.labels, {}, histogram.sum);
  appendLine(out, name + "_count", sample.labels, {}, static_cast<double>(histogram.count));
}

}  // namespace

std::string prometheusText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& family : families) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    appendHelp(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += typeName(family.type);
    out += '\n';
    for (const MetricSample& sample : family.samples) {
      if (family.type == MetricType::histogram) {
        appendHistogram(out, family.name, sample);
      } else {
        appendLine(out, family.name, sample.labels, {}, sample.value);
      }
    }
  }
  return out;
}

std::string prometheusText(const MetricsSources& sources) {
  return prometheusText(collectMetrics(sources));
}

}  // namespace vorn
