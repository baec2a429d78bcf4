#include "webadmin/sign_in_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::webadmin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = SignInThrottle::Clock;

const Clock::time_point start = Clock::time_point(seconds(100000));

TEST(SignInThrottle, WaitDoublesAfterTheFreeFailuresUpToTheLongest) {
  struct Case {
    int failures;
    long waitSeconds;
  } cases[] = {
      {1, 0},   {2, 0},   {3, 2},   {4, 4},    {5, 8},    {6, 16},   {10, 256},
      {11, 512}, {12, 900}, {13, 900}, {64, 900}, {1000, 900},
  };
  for (const Case& c : cases) {
    SignInThrottle throttle;
    for (int i = 0; i < c.failures; ++i) throttle.failed("alice", "10.0.0.1", start);
    const seconds wait(c.waitSeconds);
    EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.1", start), wait) << c.failures;
    if (c.waitSeconds > 0) {
      EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.1", start + wait - seconds(1)), seconds(1))
          << c.failures;
      // A part of a second left is a whole second to wait, so that "0" means it is over.
      EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.1", start + wait - milliseconds(1)),
                seconds(1))
          << c.failures;
    }
    EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.1", start + wait), seconds(0)) << c.failures;
  }
}

TEST(SignInThrottle, WaitRunsFromTheLastFailure) {
  SignInThrottle throttle;
  throttle.failed("alice", "10.0.0.1", start);
  throttle.failed("alice", "10.0.0.1", start);
  throttle.failed("alice", "10.0.0.1", start + seconds(60));
  EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.1", start + seconds(61)), seconds(1));
  // Failures past the wait still count: the fourth in a row doubles it.
  throttle.failed("alice", "10.0.0.1", start + seconds(62));
  EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.1", start + seconds(62)), seconds(4));
}

// One address trying many accounts, and many addresses trying one account, are each
// slowed down; a sign-in that shares neither is not.
TEST(SignInThrottle, CountsPerAccountAndPerAddress) {
  SignInThrottle throttle;
  for (int i = 0; i < freeFailures; ++i) {
    throttle.failed("user" + std::to_string(i), "10.0.0.66", start);
    throttle.failed("alice", "10.1.0." + std::to_string(i), start);
  }
  EXPECT_EQ(throttle.waitBefore("someone-new", "10.0.0.66", start), firstWait);
  EXPECT_EQ(throttle.waitBefore("alice", "10.9.9.9", start), firstWait);
  EXPECT_EQ(throttle.waitBefore("user0", "10.9.9.9", start), seconds(0));
  EXPECT_EQ(throttle.waitBefore("bob", "10.1.0.0", start), seconds(0));
  // Names are taken as typed.
  EXPECT_EQ(throttle.waitBefore("Alice", "10.9.9.9", start), seconds(0));

  // The longer of the two waits stands.
  throttle.failed("alice", "10.0.0.66", start);
  EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.66", start), 2 * firstWait);
}

TEST(SignInThrottle, SuccessClearsItsAccountAndItsAddressOnly) {
  SignInThrottle throttle;
  for (int i = 0; i < freeFailures; ++i) {
    throttle.failed("alice", "10.0.0.1", start);
    throttle.failed("bob", "10.0.0.2", start);
  }
  throttle.succeeded("alice", "10.0.0.2");
  EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.9", start), seconds(0));
  EXPECT_EQ(throttle.waitBefore("carol", "10.0.0.2", start), seconds(0));
  EXPECT_EQ(throttle.waitBefore("bob", "10.0.0.9", start), firstWait);
  EXPECT_EQ(throttle.waitBefore("carol", "10.0.0.1", start), firstWait);

  // Counting starts again from nothing.
  throttle.failed("alice", "10.0.0.9", start);
  throttle.failed("alice", "10.0.0.9", start);
  EXPECT_EQ(throttle.waitBefore("alice", "10.0.0.8", start), seconds(0));
}

// With maxTracked accounts and addresses counted, one more forgets the one whose last
// failure is oldest: the earliest, unless it failed again since.
TEST(SignInThrottle, KeepsAtMostMaxTrackedForgettingTheOldestFailure) {
  SignInThrottle throttle;
  const int manyFailures = freeFailures + 8;
  for (int i = 0; i < manyFailures; ++i) {
    throttle.failed("first", "10.0.0.1", start);
    throttle.failed("second", "10.0.0.2", start + milliseconds(1));
  }
  auto now = start + milliseconds(2);
  for (std::size_t i = 2; i < maxTracked; ++i) {
    throttle.failed("user" + std::to_string(i), "addr" + std::to_string(i), now);
    now += std::chrono::microseconds(1);
  }
  const seconds longWait = throttle.waitBefore("second", "elsewhere", now);
  ASSERT_GT(longWait, seconds(60));
  EXPECT_EQ(throttle.waitBefore("nobody", "10.0.0.2", now), longWait);

  // "first" fails again, which adds no entry and so forgets none, and is now the
  // latest: "second" is the oldest.
  throttle.failed("first", "10.0.0.1", now);
  EXPECT_EQ(throttle.waitBefore("second", "elsewhere", now), longWait);

  throttle.failed("one-more", "addr-one-more", now);
  EXPECT_EQ(throttle.waitBefore("second", "elsewhere", now), seconds(0));
  EXPECT_EQ(throttle.waitBefore("nobody", "10.0.0.2", now), seconds(0));
  EXPECT_GT(throttle.waitBefore("first", "elsewhere", now), longWait);
  EXPECT_GT(throttle.waitBefore("nobody", "10.0.0.1", now), longWait);
}

}  // namespace
}  // namespace vorn::webadmin
