// Deadlines for connections: each watched connection must be released before its
// deadline, or the watchdog reports it, once, so that it can be closed. At most a given
// number of connections may be watched at once: watching one more reports the one whose
// deadline comes first at once, so that connections that send nothing cannot take every
// place a server has. One thread serves all deadlines, however many connections there
// are. All members may be called from any thread.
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
  // connection whose deadline passed before it was released, and for each connection
  // pushed out because `capacity` connections were watched when another came.
  explicit ConnectionWatchdog(std::function<void(std::uint64_t id)> onExpired,
                              std::size_t capacity = SIZE_MAX);
  // Stops the thread. Once it returns, onExpired is never called again; pending
  // deadlines are dropped.
  ~ConnectionWatchdog();

  ConnectionWatchdog(const ConnectionWatchdog&) = delete;
  ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

  // Starts the deadline of connection `id`, `limit` from now. `id` must not be watched.
  void watch(std::uint64_t id, Clock::duration limit);
  // Ends the deadline of connection `id`; nothing happens when it is not watched.
  void release(std::uint64_t id);

 private:
  using Deadlines = std::multimap<Clock::time_point, std::uint64_t>;
  // The deadline of a connection pushed out to make room.
  static constexpr Clock::time_point pushedOutMark = Clock::time_point::min();

  void run();

  const std::function<void(std::uint64_t)> onExpired_;
  const std::size_t capacity_;

  // State below is protected by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  Deadlines deadlines_;  // earliest first
  std::unordered_map<std::uint64_t, Deadlines::iterator> byId_;
  std::size_t pushedOut_ = 0;  // entries at pushedOutMark, not yet reported
  // When the thread wakes next by itself; time_point::max() while it waits for work.
  Clock::time_point wakeAt_ = Clock::time_point::max();
  bool stopping_ = false;

  // Last, so that it starts after everything it uses is built.
  std::thread thread_;
};

}  // namespace vorn
