#include "http/request_statistics.h"

#include <algorithm>

namespace vorn {

void RequestStatistics::requestAnswered(std::chrono::microseconds took) {
  const auto microseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
  // A time measured in whole microseconds (cut down from a finer clock) lies below a
  // whole bound exactly when the time itself does.
  const auto bound = std::upper_bound(latencyBoundsMicroseconds.begin(),
                                      latencyBoundsMicroseconds.end(), microseconds);
  latency_[static_cast<std::size_t>(bound - latencyBoundsMicroseconds.begin())].fetch_add(
      1, std::memory_order_relaxed);
  latencyMicrosecondsTotal_.fetch_add(microseconds, std::memory_order_relaxed);
}

RequestStatistics::Snapshot RequestStatistics::snapshot() const {
  Snapshot s;
  for (std::size_t b = 0; b < latencyBuckets; ++b) {
    s.latency[b] = latency_[b].load(std::memory_order_relaxed);
  }
  s.latencyMicrosecondsTotal = latencyMicrosecondsTotal_.load(std::memory_order_relaxed);
  s.openConnections = openConnections_.load(std::memory_order_relaxed);
  s.versionRefusals = versionRefusals_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace vorn
