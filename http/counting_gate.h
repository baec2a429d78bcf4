// A bound on how many threads do one costly thing at once: the status page, whose
// making takes memory in proportion to the pool (the copy of the leases and the page
// itself), is made by a few request threads at a time, however many ask for it.
//
// Threads: any thread may pass through the gate; the gate must outlive them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace vorn {

class CountingGate {
 public:
  explicit CountingGate(std::size_t places) : free_(places) {}
  CountingGate(const CountingGate&) = delete;
  CountingGate& operator=(const CountingGate&) = delete;

  // A place in the gate, held until destroyed. admitted() tells whether one was had.
  class Place {
   public:
    Place(CountingGate& gate, std::chrono::milliseconds patience);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    bool admitted() const { return admitted_; }

   private:
    CountingGate& gate_;
    bool admitted_ = false;
  };

 private:
  // Takes a place, waiting up to `patience` for one to come free. Returns false when
  // none did.
  bool enter(std::chrono::milliseconds patience) EXCLUDES(mutex_);
  void leave() EXCLUDES(mutex_);

  platform::Mutex mutex_;
  std::condition_variable_any placeFreed_;
  std::size_t free_ GUARDED_BY(mutex_);
};

}  // namespace vorn
