/*
 * Keeps a histogram of commit times in quarter-power-of-two buckets, reads quantile bounds back
 * from it, and subtracts an earlier copy of the counters to give the activity in between.
 */
#include "state/commit_statistics.h"

#include <algorithm>
#include <cmath>

namespace vorn {

// Example: 1000 µs gives floor(4 × 9.97) + 1 = 40, whose bound 2^10 = 1024 lies above it; zero
// goes to bucket 0, and huge times to bucket 99.
void CommitStatistics::addTime(std::uint64_t microseconds) {
  // The first bucket whose bound 2^(b/4) lies above the time.
  const std::size_t bucket =
      microseconds == 0
          ? 0
          : std::min(timeBuckets - 1,
                     static_cast<std::size_t>(std::floor(4 * std::log2(static_cast<double>(microseconds)))) + 1);
  ++commitMicroseconds[bucket];
}

double CommitStatistics::timeQuantile(double q) const {
  std::uint64_t total = 0;
  for (std::uint64_t n : commitMicroseconds) total += n;
  if (total == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < timeBuckets; ++bucket) {
    seen += commitMicroseconds[bucket];
    // The seen > 0 test keeps q = 0 (rank 0) from stopping at empty leading buckets.
    if (seen >= rank && seen > 0) return std::exp2(bucket / 4.0);
  }
  return std::exp2((timeBuckets - 1) / 4.0);
}

CommitStatistics CommitStatistics::since(const CommitStatistics& earlier) const {
  // journalBytes and lastSavedAt keep this object's values.
  CommitStatistics d = *this;
  d.commits -= earlier.commits;
  d.changes -= earlier.changes;
  d.snapshots -= earlier.snapshots;
  d.failures -= earlier.failures;
  d.totalMicroseconds -= earlier.totalMicroseconds;
  for (std::size_t b = 0; b < timeBuckets; ++b) d.commitMicroseconds[b] -= earlier.commitMicroseconds[b];
  return d;
}

}  // namespace vorn
