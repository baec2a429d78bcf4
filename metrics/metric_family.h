// The server's metrics as plain values, apart from any way of publishing them: families
// of samples, each family with a name, a help text and a type. The text exposition
// (exposition.h) and the scrape listener (scrape_listener.h) both publish these.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

enum class MetricType { counter, gauge, histogram };

struct MetricLabel {
  std::string name;
  std::string value;
};

// A histogram as a scraper reads it: each bound, ascending, with the number of
// observations at or below it. The observations above the last bound are counted in
// `count` only: it is the bucket without bound ("+Inf"), and never below the last
// cumulative count.
struct HistogramValue {
  struct Bucket {
    double upperBound = 0;
    std::uint64_t cumulativeCount = 0;
  };
  std::vector<Bucket> buckets;
  std::uint64_t count = 0;
  double sum = 0;
};

struct MetricSample {
  std::vector<MetricLabel> labels;
  double value = 0;          // of a counter or a gauge
  HistogramValue histogram;  // of a histogram
};

struct MetricFamily {
  std::string name;  // of a histogram, without the suffixes of its series
  std::string help;
  MetricType type = MetricType::gauge;
  std::vector<MetricSample> samples;
};

// The histogram of observations counted in `counts`, one count for each of `bounds`
// (observations at or below that bound and above the one before) and one more for
// those above the last bound; `counts` is therefore one longer than `bounds`. `sum` is
// the sum of the observations.
HistogramValue histogramFromBuckets(const std::vector<double>& bounds,
                                    const std::vector<std::uint64_t>& counts, double sum);

}  // namespace vorn
