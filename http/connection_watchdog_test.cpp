#include "http/connection_watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = vorn::ConnectionWatchdog::Clock;

// The connections a watchdog reported, in order.
class Reports {
 public:
  void add(std::uint64_t id) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ids_.push_back(id);
    }
    changed_.notify_all();
  }
  // Waits until `count` reports have come (or 5 seconds passed), and returns them.
  std::vector<std::uint64_t> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return ids_.size() >= count; });
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> ids_;
};

TEST(ConnectionWatchdogTest, ReportsAConnectionOnceItsDeadlinePasses) {
  Reports reports;
  vorn::ConnectionWatchdog watchdog([&](std::uint64_t id) { reports.add(id); });
  const Clock::time_point start = Clock::now();
  watchdog.watch(7, 50ms);
  EXPECT_EQ(reports.waitFor(1), std::vector<std::uint64_t>{7});
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(ConnectionWatchdogTest, ReleasedConnectionIsNeverReported) {
  Reports reports;
  vorn::ConnectionWatchdog watchdog([&](std::uint64_t id) { reports.add(id); });
  watchdog.watch(1, 20ms);
  watchdog.release(1);
  watchdog.watch(2, 40ms);
  // Connection 1's deadline passed before connection 2's.
  EXPECT_EQ(reports.waitFor(1), std::vector<std::uint64_t>{2});
  watchdog.release(2);  // already reported: nothing happens
}

TEST(ConnectionWatchdogTest, EarlierDeadlineIsKeptWhileALaterOneWaits) {
  Reports reports;
  vorn::ConnectionWatchdog watchdog([&](std::uint64_t id) { reports.add(id); });
  watchdog.watch(1, 1h);
  watchdog.watch(2, 20ms);
  EXPECT_EQ(reports.waitFor(1), std::vector<std::uint64_t>{2});
}

TEST(ConnectionWatchdogTest, ReportsEveryConnectionOnce) {
  Reports reports;
  vorn::ConnectionWatchdog watchdog([&](std::uint64_t id) { reports.add(id); });
  std::vector<std::uint64_t> all;
  for (std::uint64_t id = 0; id < 100; ++id) {
    watchdog.watch(id, 10ms);
    all.push_back(id);
  }
  std::vector<std::uint64_t> reported = reports.waitFor(all.size());
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, all);
}

TEST(ConnectionWatchdogTest, OneMoreThanItsCapacityPushesTheOldestOutAtOnce) {
  Reports reports;
  vorn::ConnectionWatchdog watchdog([&](std::uint64_t id) { reports.add(id); }, 2);
  watchdog.watch(1, 1h);
  watchdog.watch(2, 1h);
  watchdog.release(2);  // a released connection leaves its place
  watchdog.watch(3, 1h);
  watchdog.watch(4, 1h);
  EXPECT_EQ(reports.waitFor(1), std::vector<std::uint64_t>{1});
  // The one pushed out no longer counts; the next oldest makes room for the next.
  watchdog.watch(5, 1h);
  EXPECT_EQ(reports.waitFor(2), (std::vector<std::uint64_t>{1, 3}));
}

TEST(ConnectionWatchdogTest, DestructionDropsPendingDeadlinesAtOnce) {
  Reports reports;
  const Clock::time_point start = Clock::now();
  {
    vorn::ConnectionWatchdog watchdog([&](std::uint64_t id) { reports.add(id); });
    watchdog.watch(1, 1h);
  }
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(reports.waitFor(0).empty());
}

}  // namespace
