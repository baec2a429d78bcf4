// What the HTTP side has seen, for the server's metrics: how long the answered requests
// took, how many connections are open, and how many grants were refused because of the
// client's application version. The request threads record into it on every request,
// so recording takes no lock and allocates nothing: relaxed atomic counters and fixed
// latency buckets.
//
// Threads: any thread may record and read at any time. A snapshot reads each counter
// on its own, so its figures may come from moments a request apart; each of them is
// one that the counter really held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn {

class RequestStatistics {
 public:
  // Upper bounds, in microseconds, of the latency buckets, ascending. A request lands
  // in the first bucket whose bound its time, in whole microseconds, lies below; the
  // bucket after the last bound holds the longer ones.
  static constexpr std::array<std::uint64_t, 15> latencyBoundsMicroseconds = {
      100,    250,    500,     1000,    2500,    5000,    10000,   25000,
      50000,  100000, 250000,  500000,  1000000, 2500000, 10000000};
  static constexpr std::size_t latencyBuckets = latencyBoundsMicroseconds.size() + 1;

  struct Snapshot {
    // Answered requests in each latency bucket (not cumulative).
    std::array<std::uint64_t, latencyBuckets> latency{};
    std::uint64_t latencyMicrosecondsTotal = 0;
    std::int64_t openConnections = 0;
    std::uint64_t versionRefusals = 0;
  };

  // A connection entered and left the server's connection handler.
  void connectionOpened() { openConnections_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() { openConnections_.fetch_sub(1, std::memory_order_relaxed); }
  // A request was answered, `took` after its head had been read.
  void requestAnswered(std::chrono::microseconds took);
  // A grant was refused because the client's application version is not the required one.
  void versionRefused() { versionRefusals_.fetch_add(1, std::memory_order_relaxed); }

  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, latencyBuckets> latency_{};
  std::atomic<std::uint64_t> latencyMicrosecondsTotal_{0};
  std::atomic<std::int64_t> openConnections_{0};
  std::atomic<std::uint64_t> versionRefusals_{0};
};

}  // namespace vorn
