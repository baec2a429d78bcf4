/*
 * Turns per-bucket counts into running totals: counts {1,2,2} over bounds {0.5,1} give buckets of
 * 1 and 3, and the last count adds only to the total, 5.
 */
#include "metrics/metric_family.h"

namespace vorn {

HistogramValue histogramFromBuckets(const std::vector<double>& bounds,
                                    const std::vector<std::uint64_t>& counts, double sum) {
  HistogramValue histogram;
  histogram.sum = sum;
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    seen += counts[b];
    if (b < bounds.size()) histogram.buckets.push_back({bounds[b], seen});
  }
  histogram.count = seen;
  return histogram;
}

}  // namespace vorn
