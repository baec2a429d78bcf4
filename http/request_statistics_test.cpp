/*
 * Checks which latency bucket requestAnswered files a single time into, and that every counter in
 * a snapshot adds up over several calls.
 */
#include "http/request_statistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using std::chrono::microseconds;

TEST(RequestStatistics, EachTimeLandsInTheFirstBucketWhoseBoundLiesAboveIt) {
  constexpr std::size_t beyondTheLastBound = vorn::RequestStatistics::latencyBuckets - 1;
  struct Case {
    const char* name;
    std::int64_t microseconds;
    std::size_t bucket;
  };
  // A time equal to a bound goes to the next bucket, because upper_bound finds the first bound
  // strictly greater. So 100 lands in bucket 1, and 10000000 lands past every bound, in the last
  // bucket.
  const Case cases[] = {
      {"nothing measured", 0, 0},
      {"just below the first bound", 99, 0},
      {"at the first bound", 100, 1},
      {"just below the second bound", 249, 1},
      {"at the last bound", 10000000, beyondTheLastBound},
      {"far beyond the last bound", 3600000000, beyondTheLastBound},
  };
  for (const Case& c : cases) {
    vorn::RequestStatistics statistics;
    statistics.requestAnswered(microseconds(c.microseconds));
    const vorn::RequestStatistics::Snapshot seen = statistics.snapshot();
    for (std::size_t b = 0; b < seen.latency.size(); ++b) {
      EXPECT_EQ(seen.latency[b], b == c.bucket ? 1u : 0u) << c.name << ", bucket " << b;
    }
    EXPECT_EQ(seen.latencyMicrosecondsTotal, static_cast<std::uint64_t>(c.microseconds)) << c.name;
  }
}

TEST(RequestStatistics, CountsAddUp) {
  vorn::RequestStatistics statistics;
  statistics.requestAnswered(microseconds(150));
  statistics.requestAnswered(microseconds(200));
  statistics.requestAnswered(microseconds(3000));
  statistics.connectionOpened();
  statistics.connectionOpened();
  statistics.connectionClosed();
  statistics.versionRefused();
  const vorn::RequestStatistics::Snapshot seen = statistics.snapshot();
  // 150 and 200 both lie in [100, 250), bucket 1. 3000 lies in [2500, 5000), bucket 5. The total
  // is 150 + 200 + 3000 = 3350.
  EXPECT_EQ(seen.latency[1], 2u);
  EXPECT_EQ(seen.latency[5], 1u);
  EXPECT_EQ(seen.latencyMicrosecondsTotal, 3350u);
  EXPECT_EQ(seen.openConnections, 1);
  EXPECT_EQ(seen.versionRefusals, 1u);
}

}  // namespace
