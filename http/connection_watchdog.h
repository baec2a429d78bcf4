// Deadlines for connections: each watched connection must be paused or released before
// its deadline, or the watchdog reports it, once, so that it can be closed. A paused
// connection keeps its place in the watchdog's books until it gets a new deadline or
// is released, so that moving one connection from reading its request to handling it
// and on to writing its reply takes no memory. At most a given number of connections
// may be waiting for their deadline at once: one more reports the one whose deadline
// comes first at once, so that connections that send nothing cannot take every place
// a server has. One thread serves all deadlines, however many connections there are.
// All members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vorn {

class ConnectionWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // `onExpired` is called on the watchdog's own thread, with no lock held, for each
  // connection whose deadline passed before it was paused or released, and for each
  // connection pushed out because `capacity` connections were waiting when another came.
  explicit ConnectionWatchdog(std::function<void(std::uint64_t id)> onExpired,
                              std::size_t capacity = SIZE_MAX);
  // Stops the thread. Once it returns, onExpired is never called again; pending
  // deadlines are dropped.
  ~ConnectionWatchdog();

  ConnectionWatchdog(const ConnectionWatchdog&) = delete;
  ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

  // Starts the deadline of connection `id`, `limit` from now. `id` must not be watched.
  void watch(std::uint64_t id, Clock::duration limit);
  // Stops the deadline of connection `id` while its owner works on it: a paused
  // connection is never reported and does not count among those waiting. Returns true
  // when the deadline was still running (a connection pushed out but not yet reported
  // is taken back); false when it had passed or `id` is not watched: the connection is
  // then reported, or already was, and whatever its owner does with it is cut off.
  // Pausing a paused connection returns true.
  bool pause(std::uint64_t id);
  // Starts a new deadline, `limit` from now, for connection `id`, which must be paused;
  // nothing happens otherwise.
  void resume(std::uint64_t id, Clock::duration limit);
  // Ends the watch of connection `id`, paused or not; nothing happens when it is not
  // watched.
  void release(std::uint64_t id);

 private:
  using Deadlines = std::multimap<Clock::time_point, std::uint64_t>;
  // The deadline of a connection pushed out to make room.
  static constexpr Clock::time_point pushedOutMark = Clock::time_point::min();
  // The place of a paused connection: after every deadline, where the thread never
  // arrives.
  static constexpr Clock::time_point pausedMark = Clock::time_point::max();

  // Pushes the connection that has waited longest out when `capacity_` connections
  // are waiting. Returns whether it did, and the thread must be woken.
  bool makeRoomLocked();
  // Moves the entry at `at` to `deadline`, reusing its storage. Returns its new place.
  Deadlines::iterator moveLocked(Deadlines::iterator at, Clock::time_point deadline);
  void run();

  const std::function<void(std::uint64_t)> onExpired_;
  const std::size_t capacity_;

  // State below is protected by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  Deadlines deadlines_;  // earliest first
  std::unordered_map<std::uint64_t, Deadlines::iterator> byId_;
  std::size_t pushedOut_ = 0;  // entries at pushedOutMark, not yet reported
  std::size_t paused_ = 0;     // entries at pausedMark
  // When the thread wakes next by itself; time_point::max() while it waits for work.
  Clock::time_point wakeAt_ = Clock::time_point::max();
  bool stopping_ = false;

  // Last, so that it starts after everything it uses is built.
  std::thread thread_;
};

}  // namespace vorn
