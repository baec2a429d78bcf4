/*
 * Gives the system's seconds since 1970, or a second set by tests, which holds until it is
 * cleared.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {
std::atomic<bool> testClockSet{false};
std::atomic<std::int64_t> testClockSeconds{0};
}  // namespace

std::int64_t currentTime() {
  if (testClockSet.load(std::memory_order_acquire)) return testClockSeconds.load();
  return static_cast<std::int64_t>(std::time(nullptr));
}

void setTestClock(std::int64_t seconds) {
  testClockSeconds.store(seconds);
  // The seconds are stored before the flag is released, so a reader that acquires the set flag
  // also sees those seconds.
  testClockSet.store(true, std::memory_order_release);
}

void clearTestClock() { testClockSet.store(false, std::memory_order_release); }

}  // namespace platform
