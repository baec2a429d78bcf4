/*
 * Checks collectMetrics and saveTimeHistogram by driving real sources and then looking figures up
 * by family name and label value. One fixture holds a table of its own on a store in memory, under
 * a test clock that stands still unless moved. It goes through grants, refusals, renewals,
 * returns, releases, an unseen expiry and a failed save. A second fixture builds the table on a
 * shared pool in a one-member etcd cluster and checks the etcd families, before and after that
 * member is killed. A last test feeds known save times into the histogram and checks each bound
 * and cumulative count.
 */
#include "metrics/server_metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/shared_pool.h"
#include "http/request_statistics.h"
#include "platform/clock.h"
#include "state/profile.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/fault_store.h"
#include "tests/support/test_state.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace {

constexpr std::int64_t now = 1700000000;

// The samples of the family `name`; fails the test when there is no such family.
std::vector<vorn::MetricSample> samplesOf(const std::vector<vorn::MetricFamily>& families,
                                          const std::string& name) {
  for (const vorn::MetricFamily& family : families) {
    // The first family with this name wins, and its samples are returned as a copy.
    if (family.name == name) return family.samples;
  }
  // ADD_FAILURE does not stop the test, so the caller goes on with no samples and its own
  // comparisons fail as well.
  ADD_FAILURE() << "no family " << name;
  return {};
}

// The value of the sample of `name` whose one label has the value `labelValue`, or of
// its sample without labels when `labelValue` is empty; fails the test when there is
// no such sample.
double valueOf(const std::vector<vorn::MetricFamily>& families, const std::string& name,
               const std::string& labelValue = "") {
  for (const vorn::MetricSample& sample : samplesOf(families, name)) {
    // Only the label's value is compared, not its name; every labelled family here has exactly one
    // label.
    if (labelValue.empty() ? sample.labels.empty()
                           : sample.labels.size() == 1 && sample.labels[0].value == labelValue) {
      return sample.value;
    }
  }
  ADD_FAILURE() << "no sample " << name << " " << labelValue;
  // Returning -1 also makes any later comparison against a real count fail.
  return -1;
}

vorn::HistogramValue histogramOf(const std::vector<vorn::MetricFamily>& families,
                                 const std::string& name) {
  const std::vector<vorn::MetricSample> samples = samplesOf(families, name);
  // Each histogram family holds exactly one sample, so any other count means the family was built
  // wrongly.
  if (samples.size() != 1) {
    ADD_FAILURE() << name << " has " << samples.size() << " samples";
    return {};
  }
  return samples[0].histogram;
}

// A state of three tokens on a store in memory, with a clock that stands still unless
// moved, and the web server's statistics beside it.
class ServerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTestClock(now);
    // A pool of three lets A, B and C be granted in the first test, so D is refused as pool_full.
    state.data.tokenCount = 3;
    state.data.startTime = now - 60;
  }
  void TearDown() override { platform::clearTestClock(); }

  std::vector<vorn::MetricFamily> collect() {
    return vorn::collectMetrics({state.data, state.table(), requests});
  }

  bool grant(const std::string& tokenId, std::int64_t expiresAt) {
    const vorn::TokenLease lease(4, 2, 0, tokenId, "user", "127.0.0.1", now, expiresAt, "PC",
                                 "1.0");
    std::string encoded;
    return state.table().acquireToken(lease, encoded);
  }
  std::string renewal(const std::string& tokenId) {
    // Builds the text a client sends to renew or return the lease of `tokenId`. It uses this
    // table's server identifier and the current encoding of the profile, so the table takes it as
    // a request for that lease.
    return vorn::encodeReply(vorn::renewalText(tokenId, state.table().serverIdentifier(), now),
                             vorn::profile().encodingOffset(), vorn::profile().encodingStep());
  }

  TestState state;
  vorn::RequestStatistics requests;
};

TEST_F(ServerMetricsTest, FiguresFollowWhatHappenedToTheTable) {
  ASSERT_TRUE(grant("A", now + 7200));
  ASSERT_TRUE(grant("B", now + 7200));
  ASSERT_TRUE(grant("C", now + 10));
  // Refused with A, B and C all granted; this counts under pool_full and adds no save.
  ASSERT_FALSE(grant("D", now + 7200));  // the pool is full
  requests.versionRefused();
  requests.versionRefused();
  ASSERT_TRUE(state.table().renewLease(renewal("A")));
  // Both this renewal, which names no lease, and the next text, which is no renewal at all, count
  // as unmatched, so the figure is 2.
  ASSERT_FALSE(state.table().renewLease(renewal("nobody")));
  ASSERT_FALSE(state.table().renewLease("not a renewal"));
  ASSERT_TRUE(state.table().returnLease(renewal("B")));
  // Returning B freed a slot, so E is the fourth grant; releasing E then adds the only operator
  // release.
  ASSERT_TRUE(grant("E", now + 7200));
  ASSERT_EQ(state.table().release("E"), 1u);
  // C runs out, unseen by any request: gathering purges it.
  platform::setTestClock(now + 11);
  // The settings change is a save made at now + 11, which gives the last save time checked below.
  ASSERT_TRUE(state.table().changeSettings([](Data& data) { data.tokenCount = 5; }));

  const std::vector<vorn::MetricFamily> seen = collect();
  EXPECT_EQ(valueOf(seen, "vorn_start_time_seconds"), now - 60);
  EXPECT_EQ(valueOf(seen, "vorn_pool_tokens"), 5);
  // B was returned, C ran out at now + 10 and E was released, so A is the only lease left.
  EXPECT_EQ(valueOf(seen, "vorn_leases_in_use"), 1);  // A
  EXPECT_EQ(valueOf(seen, "vorn_grants_total"), 4);
  EXPECT_EQ(valueOf(seen, "vorn_grants_refused_total", "pool_full"), 1);
  EXPECT_EQ(valueOf(seen, "vorn_grants_refused_total", "app_version"), 2);
  EXPECT_EQ(valueOf(seen, "vorn_renewals_total", "matched"), 1);
  EXPECT_EQ(valueOf(seen, "vorn_renewals_total", "unmatched"), 2);
  EXPECT_EQ(valueOf(seen, "vorn_leases_ended_total", "returned"), 1);
  EXPECT_EQ(valueOf(seen, "vorn_leases_ended_total", "expired"), 1);
  EXPECT_EQ(valueOf(seen, "vorn_leases_ended_total", "released"), 1);
  // Four grants, a renewal, a return and a release; the refusal removed no lease.
  EXPECT_EQ(valueOf(seen, "vorn_saved_changes_total"), 7);
  EXPECT_EQ(valueOf(seen, "vorn_save_failures_total"), 0);
  EXPECT_EQ(valueOf(seen, "vorn_saving_failing"), 0);
  EXPECT_EQ(valueOf(seen, "vorn_last_save_time_seconds"), now + 11);  // the pool's change

  const vorn::CommitStatistics saves = state.table().statistics();
  EXPECT_EQ(histogramOf(seen, "vorn_save_duration_seconds").count, saves.commits);
  EXPECT_EQ(valueOf(seen, "vorn_snapshots_total"), saves.snapshots);
  EXPECT_EQ(valueOf(seen, "vorn_journal_bytes"), saves.journalBytes);
  EXPECT_GT(saves.journalBytes, 0u);
}

TEST_F(ServerMetricsTest, SavingFailingShowsUntilASaveWorksAgain) {
  ASSERT_TRUE(grant("A", now + 7200));
  platform::setTestClock(now + 5);
  // Makes the store's next write fail, so B's save fails although the grant itself succeeds.
  state.store.failWrite(1);
  testing::internal::CaptureStdout();  // the error and warning of the failure
  ASSERT_TRUE(grant("B", now + 7200));
  std::vector<vorn::MetricFamily> seen = collect();
  EXPECT_EQ(valueOf(seen, "vorn_saving_failing"), 1);
  EXPECT_EQ(valueOf(seen, "vorn_save_failures_total"), 1);
  // The last save that worked is still A's, at the time the test started.
  EXPECT_EQ(valueOf(seen, "vorn_last_save_time_seconds"), now);

  platform::setTestClock(now + 9);
  ASSERT_TRUE(grant("C", now + 7200));
  // Ends the capture that CaptureStdout began; the output is not checked.
  testing::internal::GetCapturedStdout();
  seen = collect();
  EXPECT_EQ(valueOf(seen, "vorn_saving_failing"), 0);
  EXPECT_EQ(valueOf(seen, "vorn_save_failures_total"), 1);
  // C's save works, which clears the failing state; the failure count stays at 1.
  EXPECT_EQ(valueOf(seen, "vorn_last_save_time_seconds"), now + 9);
}

TEST_F(ServerMetricsTest, RequestFiguresComeFromTheWebServersStatistics) {
  requests.requestAnswered(std::chrono::microseconds(150));
  requests.requestAnswered(std::chrono::microseconds(3000));
  requests.requestAnswered(std::chrono::microseconds(20000000));
  requests.connectionOpened();
  requests.connectionOpened();

  const std::vector<vorn::MetricFamily> seen = collect();
  EXPECT_EQ(valueOf(seen, "vorn_open_connections"), 2);
  const vorn::HistogramValue times = histogramOf(seen, "vorn_request_duration_seconds");
  EXPECT_EQ(times.count, 3u);
  // 150 µs + 3000 µs + 20 000 000 µs = 20 003 150 µs, which is 20.00315 s.
  EXPECT_DOUBLE_EQ(times.sum, 20.00315);
  ASSERT_EQ(times.buckets.size(), vorn::RequestStatistics::latencyBoundsMicroseconds.size());
  for (const vorn::HistogramValue::Bucket& bucket : times.buckets) {
    // A bound equal to a time counts it, so a bound of exactly 150 µs already holds 1. The 20 s
    // request lies past every bound and shows only in the count of 3.
    const std::uint64_t expected = bucket.upperBound < 150e-6 ? 0 : bucket.upperBound < 3000e-6 ? 1 : 2;
    EXPECT_EQ(bucket.cumulativeCount, expected) << "le " << bucket.upperBound;
  }
}

// These are most of the names addSharedPoolFamilies emits, enough to tell whether any of its
// families appear.
const char* const sharedPoolFamilies[] = {
    "vorn_etcd_round_trips_total", "vorn_etcd_round_trip_seconds_total",
    "vorn_etcd_conflicts_total",   "vorn_etcd_unanswered_total",
    "vorn_shared_pool_stale",      "vorn_shared_pool_stale_since_seconds",
    "vorn_shared_pool_clock_trusted", "vorn_shared_pool_watch_restarts_total",
    "vorn_etcd_joined_changes_total",
};

TEST_F(ServerMetricsTest, AServerOfItsOwnShowsNoFamilyOfASharedPool) {
  const std::vector<vorn::MetricFamily> seen = collect();
  for (const char* name : sharedPoolFamilies) {
    for (const vorn::MetricFamily& family : seen) EXPECT_NE(family.name, name);
  }
}

// A server whose table is a view of a pool in a real etcd cluster of one member.
class SharedPoolMetricsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the cluster and the store exist before `data` and
  // `pool` use them. The pool is loaded before the table is built on it, from the leases `data`
  // loaded.
  SharedPoolMetricsTest()
      : data("VORN Token Server", "", store), pool(etcd.endpoints(), "metrics") {
    pool.load();
    table = std::make_unique<vorn::TokenTable>(data, data.takeLoadedLeases(), pool);
  }

  std::vector<vorn::MetricFamily> collect() {
    return vorn::collectMetrics({data, *table, requests});
  }
  bool grant(const std::string& tokenId) {
    const std::int64_t at = platform::currentTime();
    const vorn::TokenLease lease(4, 2, 0, tokenId, "user", "127.0.0.1", at, at + 7200, "PC",
                                 "1.0");
    std::string encoded;
    return table->acquireToken(lease, encoded);
  }
  // Gathers, and checks each counter of the round trips against the pool's statistics
  // read just before and just after: the health check goes on beside the test.
  std::vector<vorn::MetricFamily> collectAndCheckCounters() {
    // Health checks run against etcd beside the test, so the counters can grow while gathering.
    // Each gathered value is only required to lie between the pool's figures read just before and
    // just after.
    const vorn::cluster::PoolStatistics before = pool.statistics();
    std::vector<vorn::MetricFamily> seen = collect();
    const vorn::cluster::PoolStatistics after = pool.statistics();
    struct Case {
      const char* name;
      double atLeast;
      double atMost;
    };
    const auto number = [](auto n) { return static_cast<double>(n); };
    const Case cases[] = {
        {"vorn_etcd_round_trips_total", number(before.roundTrips), number(after.roundTrips)},
        {"vorn_etcd_round_trip_seconds_total", number(before.roundTripMicroseconds) / 1e6,
         number(after.roundTripMicroseconds) / 1e6},
        {"vorn_etcd_conflicts_total", number(before.conflicts), number(after.conflicts)},
        {"vorn_etcd_unanswered_total", number(before.unreachable), number(after.unreachable)},
        {"vorn_etcd_joined_changes_total", number(before.joinedChanges), number(after.joinedChanges)},
    };
    for (const Case& c : cases) {
      const double value = valueOf(seen, c.name);
      EXPECT_GE(value, c.atLeast) << c.name;
      EXPECT_LE(value, c.atMost) << c.name;
    }
    return seen;
  }

  EtcdCluster etcd{1};
  FaultStore store;
  Data data;
  vorn::cluster::SharedPool pool;
  std::unique_ptr<vorn::TokenTable> table;  // destroyed first: it follows the pool
  vorn::RequestStatistics requests;
};

TEST_F(SharedPoolMetricsTest, FiguresFollowTheRoundTripsToEtcd) {
  ASSERT_TRUE(table->changeSettings([](Data& settings) { settings.tokenCount = 3; }));
  ASSERT_TRUE(grant("A"));

  const std::vector<vorn::MetricFamily> seen = collectAndCheckCounters();
  // At least the first read, the settings' read and change, and the grant.
  EXPECT_GE(valueOf(seen, "vorn_etcd_round_trips_total"), 4);
  EXPECT_GT(valueOf(seen, "vorn_etcd_round_trip_seconds_total"), 0);
  // The one member answered every request, so there are no unanswered requests and the view is not
  // stale.
  EXPECT_EQ(valueOf(seen, "vorn_etcd_unanswered_total"), 0);
  EXPECT_EQ(valueOf(seen, "vorn_shared_pool_clock_trusted"), 1);
  EXPECT_EQ(valueOf(seen, "vorn_shared_pool_watch_restarts_total"), 0);
  EXPECT_EQ(valueOf(seen, "vorn_shared_pool_stale"), 0);
  EXPECT_EQ(valueOf(seen, "vorn_shared_pool_stale_since_seconds"), 0);
  EXPECT_EQ(valueOf(seen, "vorn_leases_in_use"), 1);
}

TEST_F(SharedPoolMetricsTest, AStaleViewShowsSinceWhen) {
  ASSERT_TRUE(table->changeSettings([](Data& settings) { settings.tokenCount = 3; }));
  etcd.kill(0);
  // With its only member dead, the grant cannot reach etcd and throws. That marks the view stale
  // from the current time.
  EXPECT_THROW(grant("A"), vorn::cluster::StoreUnreachable);
  const std::optional<std::int64_t> staleSince = pool.staleSince();
  ASSERT_TRUE(staleSince.has_value());

  const std::vector<vorn::MetricFamily> seen = collectAndCheckCounters();
  EXPECT_GE(valueOf(seen, "vorn_etcd_unanswered_total"), 1);
  EXPECT_EQ(valueOf(seen, "vorn_shared_pool_stale"), 1);
  // The gathered time must be exactly the pool's own staleSince value, and not a time taken at
  // gathering.
  EXPECT_EQ(valueOf(seen, "vorn_shared_pool_stale_since_seconds"), *staleSince);
}

TEST(SaveTimeHistogram, BucketsEndAtPowersOfTwoMicroseconds) {
  vorn::CommitStatistics saves;
  std::uint64_t total = 0;
  // The times cover 0, the edges on both sides of 8 µs and 16 µs, a time under 1024 µs, exactly
  // 2^24 µs, and 1000 s, which lies past every bound.
  for (std::uint64_t microseconds : {0, 7, 8, 15, 16, 1000, 1 << 24, 1000000000}) {
    saves.addTime(microseconds);
    total += microseconds;
    // These times are added to the buckets only; the commit count and, below, the total are set by
    // hand from the same times.
    ++saves.commits;
  }
  saves.totalMicroseconds = total;

  const vorn::HistogramValue histogram = vorn::saveTimeHistogram(saves);
  // Powers 3 to 24 give 22 bounds.
  ASSERT_EQ(histogram.buckets.size(), 22u);
  EXPECT_DOUBLE_EQ(histogram.buckets.front().upperBound, 8e-6);
  EXPECT_DOUBLE_EQ(histogram.buckets.back().upperBound, 16.777216);
  struct Case {
    std::size_t bucket;
    double bound;
    std::uint64_t cumulative;
  };
  const Case cases[] = {
      {0, 8e-6, 2},          // 0 and 7
      {1, 16e-6, 4},         // and 8, 15
      {2, 32e-6, 5},         // and 16
      {6, 512e-6, 5},
      {7, 1024e-6, 6},       // and 1000
      {21, 16.777216, 6},    // a save measured as 2^24 took at least that long
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(histogram.buckets[c.bucket].upperBound, c.bound) << "bucket " << c.bucket;
    EXPECT_EQ(histogram.buckets[c.bucket].cumulativeCount, c.cumulative) << "bucket " << c.bucket;
  }
  // The count includes the 2^24 µs and 1000 s saves that no finite bound holds.
  EXPECT_EQ(histogram.count, 8u);
  EXPECT_DOUBLE_EQ(histogram.sum, static_cast<double>(total) / 1e6);
}

}  // namespace
