#include "http/connection_watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = vorn::ConnectionWatchdog::Clock;

// The bound of every wait: far beyond the deadlines a passing test waits for, so it
// runs out only when the watchdog has a fault, which then fails the test with a
// message instead of hanging it.
constexpr auto patience = 10s;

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
  // Waits until `count` reports have come (or `patience` passed), and returns those
  // that came.
  std::vector<std::uint64_t> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return ids_.size() >= count; });
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> ids_;
};

// A watchdog that reports to reports(). Its destruction, which joins the watchdog's
// thread, runs on a thread of its own under a bounded wait: a watchdog whose thread
// does not stop fails the test instead of hanging it, and is left behind with the
// reports it shares, so that nothing it uses goes away under it.
class ConnectionWatchdogTest : public ::testing::Test {
 protected:
  vorn::ConnectionWatchdog& start(std::size_t capacity = SIZE_MAX) {
    watchdog_ = std::make_unique<vorn::ConnectionWatchdog>(
        [reports = reports_](std::uint64_t id) { reports->add(id); }, capacity);
    return *watchdog_;
  }
  Reports& reports() { return *reports_; }

  // Destroys the watchdog. Returns false when that has not ended within `patience`.
  bool destroyWatchdog() {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> destroyed = ended->get_future();
    std::thread([watchdog = std::move(watchdog_), ended]() mutable {
      watchdog.reset();
      ended->set_value();
    }).detach();
    return destroyed.wait_for(patience) == std::future_status::ready;
  }

  void TearDown() override {
    if (watchdog_) {
      EXPECT_TRUE(destroyWatchdog()) << "the watchdog's thread did not stop";
    }
  }

 private:
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  std::unique_ptr<vorn::ConnectionWatchdog> watchdog_;
};

TEST_F(ConnectionWatchdogTest, ReportsAConnectionOnceItsDeadlinePasses) {
  vorn::ConnectionWatchdog& watchdog = start();
  const Clock::time_point watchedAt = Clock::now();
  watchdog.watch(7, 50ms);
  EXPECT_EQ(reports().waitFor(1), std::vector<std::uint64_t>{7});
  EXPECT_GE(Clock::now() - watchedAt, 50ms);
}

TEST_F(ConnectionWatchdogTest, ReleasedConnectionIsNeverReported) {
  vorn::ConnectionWatchdog& watchdog = start();
  watchdog.watch(1, 20ms);
  watchdog.release(1);
  watchdog.watch(2, 40ms);
  // Connection 1's deadline passed before connection 2's.
  EXPECT_EQ(reports().waitFor(1), std::vector<std::uint64_t>{2});
  watchdog.release(2);  // already reported: nothing happens
}

TEST_F(ConnectionWatchdogTest, EarlierDeadlineIsKeptWhileALaterOneWaits) {
  vorn::ConnectionWatchdog& watchdog = start();
  watchdog.watch(1, 1h);
  watchdog.watch(2, 20ms);
  EXPECT_EQ(reports().waitFor(1), std::vector<std::uint64_t>{2});
}

TEST_F(ConnectionWatchdogTest, ReportsEveryConnectionOnce) {
  vorn::ConnectionWatchdog& watchdog = start();
  std::vector<std::uint64_t> all;
  for (std::uint64_t id = 0; id < 100; ++id) {
    watchdog.watch(id, 10ms);
    all.push_back(id);
  }
  std::vector<std::uint64_t> reported = reports().waitFor(all.size());
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, all);
}

TEST_F(ConnectionWatchdogTest, OneMoreThanItsCapacityPushesTheOldestOutAtOnce) {
  vorn::ConnectionWatchdog& watchdog = start(2);
  watchdog.watch(1, 1h);
  watchdog.watch(2, 1h);
  watchdog.release(2);  // a released connection leaves its place
  watchdog.watch(3, 1h);
  watchdog.watch(4, 1h);
  EXPECT_EQ(reports().waitFor(1), std::vector<std::uint64_t>{1});
  // The one pushed out no longer counts; the next oldest makes room for the next.
  watchdog.watch(5, 1h);
  EXPECT_EQ(reports().waitFor(2), (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(ConnectionWatchdogTest, PausedConnectionIsNotReportedUntilItResumes) {
  vorn::ConnectionWatchdog& watchdog = start();
  watchdog.watch(1, 100ms);
  EXPECT_TRUE(watchdog.pause(1));
  watchdog.watch(2, 150ms);
  // Connection 1's deadline passed before connection 2's.
  EXPECT_EQ(reports().waitFor(1), std::vector<std::uint64_t>{2});
  const Clock::time_point resumedAt = Clock::now();
  watchdog.resume(1, 50ms);
  EXPECT_EQ(reports().waitFor(2), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_GE(Clock::now() - resumedAt, 50ms);
}

// What makes the hand-over of a connection from its deadline to its owner safe: once
// the watchdog has reported a connection, pausing it fails, and the owner drops it.
TEST_F(ConnectionWatchdogTest, PauseFailsOnceTheConnectionWasReported) {
  vorn::ConnectionWatchdog& watchdog = start();
  watchdog.watch(1, 1ms);
  EXPECT_EQ(reports().waitFor(1), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(watchdog.pause(1));
  EXPECT_FALSE(watchdog.pause(2));  // never watched
  // Neither starts a deadline again.
  watchdog.resume(1, 1ms);
  watchdog.resume(2, 1ms);
  watchdog.watch(3, 20ms);
  EXPECT_EQ(reports().waitFor(2), (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(ConnectionWatchdogTest, ReleasedWhilePausedIsGoneForGood) {
  vorn::ConnectionWatchdog& watchdog = start();
  watchdog.watch(1, 1h);
  EXPECT_TRUE(watchdog.pause(1));
  EXPECT_TRUE(watchdog.pause(1));  // pausing again changes nothing
  watchdog.release(1);
  EXPECT_FALSE(watchdog.pause(1));
  watchdog.resume(1, 1ms);
  watchdog.watch(2, 20ms);
  EXPECT_EQ(reports().waitFor(1), std::vector<std::uint64_t>{2});
}

TEST_F(ConnectionWatchdogTest, PausedConnectionsTakeNoPlaceAndAreNeverPushedOut) {
  vorn::ConnectionWatchdog& watchdog = start(2);
  watchdog.watch(1, 1h);
  watchdog.watch(2, 1h);
  EXPECT_TRUE(watchdog.pause(1));  // the oldest, paused: connection 2 waits alone
  watchdog.watch(3, 1h);
  watchdog.watch(4, 1h);  // 2 and 3 wait: the oldest of them makes room
  EXPECT_EQ(reports().waitFor(1), std::vector<std::uint64_t>{2});
  // A resumed connection waits again, and takes its place like a new one.
  watchdog.resume(1, 1h);
  EXPECT_EQ(reports().waitFor(2), (std::vector<std::uint64_t>{2, 3}));
}

TEST_F(ConnectionWatchdogTest, DestructionDropsPendingDeadlinesAtOnce) {
  start().watch(1, 1h);
  ASSERT_TRUE(destroyWatchdog()) << "the destruction waited for the pending deadline";
  // Nothing came, and nothing can come any more.
  EXPECT_TRUE(reports().waitFor(0).empty());
}

}  // namespace
