/*
 * Counts the admitted and held-back lines of each interval. Both admit and takeHeldBack call
 * advance first, so an interval that has ended is closed before either of them acts.
 */
#include "log/line_budget.h"

namespace vorn {

void LineBudget::advance(Clock::time_point now) {
  // The first call of all starts the first interval at its own time.
  if (started_ && now - intervalStart_ < interval_) return;
  started_ = true;
  intervalStart_ = now;
  written_ = 0;
  heldBackEnded_ += heldBack_;
  heldBack_ = 0;
}

bool LineBudget::admit(Clock::time_point now) {
  advance(now);
  if (written_ < linesPerInterval_) {
    ++written_;
    return true;
  }
  ++heldBack_;
  return false;
}

std::uint64_t LineBudget::takeHeldBack(Clock::time_point now) {
  advance(now);
  const std::uint64_t taken = heldBackEnded_;
  heldBackEnded_ = 0;
  return taken;
}

}  // namespace vorn
