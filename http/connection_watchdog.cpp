#include "http/connection_watchdog.h"

#include <utility>
#include <vector>

namespace vorn {

ConnectionWatchdog::ConnectionWatchdog(std::function<void(std::uint64_t id)> onExpired,
                                       std::size_t capacity)
    : onExpired_(std::move(onExpired)), capacity_(capacity), thread_([this] { run(); }) {}

ConnectionWatchdog::~ConnectionWatchdog() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ConnectionWatchdog::watch(std::uint64_t id, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wake = makeRoomLocked();
    byId_[id] = deadlines_.emplace(deadline, id);
    // Most deadlines fall after the one the thread waits for; only an earlier one is
    // worth waking it for.
    if (deadline < wakeAt_) {
      wakeAt_ = deadline;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

bool ConnectionWatchdog::pause(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The thread takes a connection out of the books in the same step as it decides to
  // report it: a connection still here has not been reported, and once paused it
  // never will be.
  const auto found = byId_.find(id);
  if (found == byId_.end()) return false;
  const Clock::time_point deadline = found->second->first;
  if (deadline == pausedMark) return true;
  if (deadline == pushedOutMark) --pushedOut_;
  found->second = moveLocked(found->second, pausedMark);
  ++paused_;
  // The thread may still wake for the deadline it waits for; it then finds nothing due.
  return true;
}

void ConnectionWatchdog::resume(std::uint64_t id, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = byId_.find(id);
    if (found == byId_.end() || found->second->first != pausedMark) return;
    // Counted as paused while room is made, as a new connection is counted only after.
    wake = makeRoomLocked();
    --paused_;
    found->second = moveLocked(found->second, deadline);
    if (deadline < wakeAt_) {
      wakeAt_ = deadline;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

void ConnectionWatchdog::release(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = byId_.find(id);
  if (found == byId_.end()) return;
  if (found->second->first == pushedOutMark) --pushedOut_;
  if (found->second->first == pausedMark) --paused_;
  deadlines_.erase(found->second);
  byId_.erase(found);
}

bool ConnectionWatchdog::makeRoomLocked() {
  if (byId_.size() - pushedOut_ - paused_ < capacity_) return false;
  // The connection that has waited longest makes room: its deadline moves to the
  // start of time, where the thread finds it at once. Paused connections wait for
  // nothing and stay.
  const auto oldest = deadlines_.upper_bound(pushedOutMark);
  if (oldest == deadlines_.end() || oldest->first == pausedMark) return false;
  byId_[oldest->second] = moveLocked(oldest, pushedOutMark);
  ++pushedOut_;
  wakeAt_ = pushedOutMark;
  return true;
}

ConnectionWatchdog::Deadlines::iterator ConnectionWatchdog::moveLocked(Deadlines::iterator at,
                                                                       Clock::time_point deadline) {
  Deadlines::node_type entry = deadlines_.extract(at);
  entry.key() = deadline;
  return deadlines_.insert(std::move(entry));
}

void ConnectionWatchdog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<std::uint64_t> expired;
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    expired.clear();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      if (deadlines_.begin()->first == pushedOutMark) --pushedOut_;
      expired.push_back(deadlines_.begin()->second);
      byId_.erase(deadlines_.begin()->second);
      deadlines_.erase(deadlines_.begin());
    }
    if (!expired.empty()) {
      // Unlocked, so that the callback may take locks that request threads hold
      // while they call watch or release.
      lock.unlock();
      for (const std::uint64_t id : expired) onExpired_(id);
      lock.lock();
      continue;
    }
    if (deadlines_.empty() || deadlines_.begin()->first == pausedMark) {
      wakeAt_ = Clock::time_point::max();
      wake_.wait(lock);
    } else {
      wakeAt_ = deadlines_.begin()->first;
      wake_.wait_until(lock, wakeAt_);
    }
  }
}

}  // namespace vorn
