// How many routine lines a log may write in each interval, so that a flood of them
// (from clients, or from a fault that repeats) cannot push a service past the system
// log's rate limit, where journald would drop the service's warnings and errors too.
// Lines past the budget are held back and counted; the count of an interval is handed
// out once that interval has ended, for a line that says so.
//
// Threads: not thread-safe; its owner holds a lock around it. Times come from the
// caller, so that tests can move them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LineBudget(std::size_t linesPerInterval, Clock::duration interval)
      : linesPerInterval_(linesPerInterval), interval_(interval) {}

  // Whether one more routine line may be written at `now`; one that may not is counted
  // as held back.
  bool admit(Clock::time_point now);
  // The lines held back in the intervals that have ended by `now` and were not handed
  // out before; zero while the interval that held them back runs.
  std::uint64_t takeHeldBack(Clock::time_point now);

 private:
  // Starts a new interval at `now` when the current one has ended.
  void advance(Clock::time_point now);

  const std::size_t linesPerInterval_;
  const Clock::duration interval_;
  bool started_ = false;
  Clock::time_point intervalStart_;
  std::size_t written_ = 0;
  std::uint64_t heldBack_ = 0;       // in the current interval
  std::uint64_t heldBackEnded_ = 0;  // in ended intervals, not yet handed out
};

}  // namespace vorn
