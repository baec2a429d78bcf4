/*
 * Checks prometheusText byte for byte on small hand-built families: plain samples, a histogram,
 * escaping and number forms. It then scans the server's whole metric output line by line for the
 * conventions a scraper depends on. That last test fixes the test clock and fills a TestState with
 * leases and a RequestStatistics with answered requests. It renders the text and clears the clock
 * before checking any line.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/request_statistics.h"
#include "platform/clock.h"
#include "tests/support/test_state.h"

namespace {

vorn::MetricFamily counter(const std::string& name, const std::string& help, double value) {
  // A family with one unlabelled sample holding `value` and an empty histogram.
  return {name, help, vorn::MetricType::counter, {{{}, value, {}}}};
}

TEST(PrometheusText, FamiliesWithHelpTypeAndSamples) {
  const std::vector<vorn::MetricFamily> families = {
      counter("vorn_a_total", "Things done.", 3),
      {"vorn_b", "Things by kind.", vorn::MetricType::gauge,
       {{{{"kind", "x"}}, 1.5, {}}, {{{"kind", "y"}, {"size", "big"}}, 0, {}}}},
  };
  EXPECT_EQ(vorn::prometheusText(families),
            "# HELP vorn_a_total Things done.\n"
            "# TYPE vorn_a_total counter\n"
            "vorn_a_total 3\n"
            "# HELP vorn_b Things by kind.\n"
            "# TYPE vorn_b gauge\n"
            "vorn_b{kind=\"x\"} 1.5\n"
            "vorn_b{kind=\"y\",size=\"big\"} 0\n");
}

TEST(PrometheusText, HistogramBucketsAreCumulativeAndEndInInfinity) {
  // Per-bucket counts 1, 2 and 2, the last above bound 1, give cumulative counts 1 and 1+2=3, and
  // a total of 5 that becomes the +Inf bucket.
  vorn::HistogramValue value = vorn::histogramFromBuckets({0.5, 1}, {1, 2, 2}, 4.25);
  const std::vector<vorn::MetricFamily> families = {
      {"vorn_h_seconds", "Times.", vorn::MetricType::histogram, {{{{"kind", "x"}}, 0, value}}},
  };
  EXPECT_EQ(vorn::prometheusText(families),
            "# HELP vorn_h_seconds Times.\n"
            "# TYPE vorn_h_seconds histogram\n"
            "vorn_h_seconds_bucket{kind=\"x\",le=\"0.5\"} 1\n"
            "vorn_h_seconds_bucket{kind=\"x\",le=\"1\"} 3\n"
            "vorn_h_seconds_bucket{kind=\"x\",le=\"+Inf\"} 5\n"
            "vorn_h_seconds_sum{kind=\"x\"} 4.25\n"
            "vorn_h_seconds_count{kind=\"x\"} 5\n");
}

TEST(PrometheusText, LabelValuesAndHelpAreEscaped) {
  const std::vector<vorn::MetricFamily> families = {
      {"vorn_c", "A \\ and\na \"quote\".", vorn::MetricType::gauge,
       {{{{"path", "C:\\x \"y\"\nz"}}, 1, {}}}},
  };
  // The help escapes backslash and line end but leaves the double quote; the label value escapes
  // all three.
  EXPECT_EQ(vorn::prometheusText(families),
            "# HELP vorn_c A \\\\ and\\na \"quote\".\n"
            "# TYPE vorn_c gauge\n"
            "vorn_c{path=\"C:\\\\x \\\"y\\\"\\nz\"} 1\n");
}

TEST(PrometheusText, NumbersReadBackAsTheSameValue) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers up to 2^53 print as integers, so 9007199254740992 appears in full. 8e-6 is not
  // whole and 1e300 exceeds 2^53, so both take to_chars' shortest double form.
  const Case cases[] = {
      {0, "0"},
      {-2, "-2"},
      {1700000000, "1700000000"},
      {9007199254740992.0, "9007199254740992"},
      {0.1, "0.1"},
      {8e-6, "8e-06"},
      {16.777216, "16.777216"},
      {1e300, "1e+300"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::prometheusText({counter("vorn_n", "N.", c.value)}),
              std::string("# HELP vorn_n N.\n# TYPE vorn_n counter\nvorn_n ") + c.text + "\n")
        << c.text;
  }
}

// A sample line split into its series name, labels and value.
struct SampleLine {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

// Reads a sample line of labels without escapes (which the server's metrics have).
SampleLine parseSample(const std::string& line) {
  SampleLine sample;
  const std::size_t brace = line.find('{');
  const std::size_t blank = line.rfind(' ');
  // A sample without labels has no brace, so npos makes min pick the last blank as the end of the
  // name.
  sample.name = line.substr(0, std::min(brace, blank));
  sample.value = line.substr(blank + 1);
  if (brace != std::string::npos) {
    std::istringstream labels(line.substr(brace + 1, line.find('}') - brace - 1));
    for (std::string pair; std::getline(labels, pair, ',');) {
      const std::size_t equals = pair.find('=');
      // Skips the `="` after the name and drops the closing quote. For le="0.5", equals is 2, so
      // the value starts at 4 and is 8-2-3=3 characters long.
      sample.labels[pair.substr(0, equals)] = pair.substr(equals + 2, pair.size() - equals - 3);
    }
  }
  return sample;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What a scraper relies on, checked on the server's own metrics: each family declared
// once with its help and type before its samples, names by the conventions, and each
// histogram's buckets cumulative, ending in +Inf, which equals its count.
TEST(PrometheusText, TheServersMetricsKeepTheConventions) {
  // The clock is fixed at the leases' start time while the metrics are gathered, and cleared as
  // soon as the text exists.
  platform::setTestClock(1700000000);
  TestState state;
  state.data.tokenCount = 2;
  vorn::RequestStatistics requests;
  std::string grant;
  for (const char* id : {"A", "B", "C"}) {
    state.table().acquireToken(
        vorn::TokenLease(4, 2, 0, id, "u", "127.0.0.1", 1700000000, 1700007200, "PC", "1"), grant);
  }
  // Four request durations, from 40 microseconds to 20 seconds, give the request histogram a
  // nonzero count, which the _count check requires.
  for (int microseconds : {40, 900, 70000, 20000000}) {
    requests.requestAnswered(std::chrono::microseconds(microseconds));
  }
  const std::string text = vorn::prometheusText({state.data, state.table(), requests});
  platform::clearTestClock();

  std::map<std::string, std::string> types;  // family name -> type
  std::set<std::string> helped;
  std::string family;
  // -1 lies below any count, so the first bucket of each histogram passes the ascending check;
  // each TYPE line resets it.
  double lastCumulative = -1;
  std::string lastBound;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The family name runs from just after "# HELP " (7 characters) to the next blank.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(family).second) << "second HELP of " << family;
      EXPECT_EQ(family.rfind("vorn_", 0), 0u) << family;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name;
      std::string type;
      words >> name >> type;
      EXPECT_EQ(name, family) << "TYPE right after HELP";
      EXPECT_TRUE(types.emplace(name, type).second) << "second TYPE of " << name;
      // A family is a counter exactly when its name ends in _total.
      EXPECT_EQ(type == "counter", endsWith(name, "_total")) << name;
      lastCumulative = -1;
      continue;
    }
    const SampleLine sample = parseSample(line);
    // Lines of other types must carry the family name itself; histogram lines carry a suffixed
    // series name.
    if (types[family] != "histogram") {
      EXPECT_EQ(sample.name, family) << line;
      continue;
    }
    EXPECT_TRUE(endsWith(family, "_seconds")) << family;
    const double value = std::stod(sample.value);
    if (sample.name == family + "_bucket") {
      EXPECT_GE(value, lastCumulative) << line;
      lastCumulative = value;
      lastBound = sample.labels.at("le");
    } else if (sample.name == family + "_count") {
      // The _count line follows the buckets, so the last bucket seen must be +Inf, and its
      // cumulative count must equal the count.
      EXPECT_EQ(lastBound, "+Inf") << family;
      EXPECT_EQ(value, lastCumulative) << family;
      EXPECT_GT(value, 0) << family;
    } else {
      EXPECT_EQ(sample.name, family + "_sum") << line;
    }
  }
  // Equal numbers of HELP and TYPE names, together with the TYPE-after-HELP check, mean no family
  // lacks either.
  EXPECT_EQ(types.size(), helped.size());
  EXPECT_EQ(types["vorn_request_duration_seconds"], "histogram");
  EXPECT_EQ(types["vorn_save_duration_seconds"], "histogram");
}

}  // namespace
