// How a ledger's saves have gone, for the benchmarks, the metrics and the operator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn {

struct CommitStatistics {
  std::uint64_t commits = 0;        // journal appends and snapshots written
  std::uint64_t changes = 0;        // changes they covered
  std::uint64_t snapshots = 0;
  std::uint64_t failures = 0;
  std::uint64_t totalMicroseconds = 0;  // the time all commits took together
  std::size_t journalBytes = 0;     // the journal's length now (its first entry estimated)
  std::int64_t lastSavedAt = 0;     // the second of the last save that worked; 0 before
  // How long the writes and flushes took, in buckets a quarter of a power of two wide:
  // bucket b holds the times below 2^(b/4) microseconds (and at least the bound of
  // bucket b - 1).
  static constexpr std::size_t timeBuckets = 100;
  std::array<std::uint64_t, timeBuckets> commitMicroseconds{};

  void addTime(std::uint64_t microseconds);
  // The upper bound, in microseconds, of the commit times at quantile `q` (0.5, 0.99);
  // 0 without commits.
  double timeQuantile(double q) const;
  // What happened between `earlier` and this.
  CommitStatistics since(const CommitStatistics& earlier) const;
};

}  // namespace vorn
