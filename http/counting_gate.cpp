/*
 * A Place takes one of the gate's places through enter, waiting on placeFreed_ until a deadline
 * fixed before the lock is taken, and its destructor hands the place back through leave only when
 * it was admitted.
 */
#include "http/counting_gate.h"

namespace vorn {

CountingGate::Place::Place(CountingGate& gate, std::chrono::milliseconds patience)
    : gate_(gate), admitted_(gate.enter(patience)) {}

CountingGate::Place::~Place() {
  if (admitted_) gate_.leave();
}

bool CountingGate::enter(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  platform::MutexLock hold(mutex_);
  while (free_ == 0) {
    // A timeout still admits when a place came free at that moment; the loop also absorbs spurious
    // wakeups.
    if (placeFreed_.wait_until(mutex_, deadline) == std::cv_status::timeout && free_ == 0) {
      return false;
    }
  }
  --free_;
  return true;
}

void CountingGate::leave() {
  {
    platform::MutexLock hold(mutex_);
    ++free_;
  }
  placeFreed_.notify_one();
}

}  // namespace vorn
