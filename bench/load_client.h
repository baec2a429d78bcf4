// The load generator: keeps a fixed number of requests in flight against a server on
// 127.0.0.1, each on a connection of its own, as VORN's clients do (connect, send one
// request, read until the server closes). A request's latency runs from the start of
// its connect to the server's close, so it includes the connection set-up that every
// real request pays. Every reply is checked; a request without a good reply counts
// as a failure, not as throughput.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct LoadPlan {
  int port = 0;
  // Requests in flight at any moment.
  int connections = 50;
  // Event loops (threads) that share the connections.
  int threads = 1;
  // How long new requests are started; the ones in flight then finish.
  double seconds = 3.0;
  // When not 0, no request numbered `limit` or above is started: the load ends once
  // that many have been answered (or failed), or at `seconds`, whichever comes first.
  std::uint64_t limit = 0;
  // The whole request number `index` (numbered from 0 across all threads).
  std::function<std::string(std::uint64_t index)> request;
  // Whether `body` is a good reply to request number `index`.
  std::function<bool(std::uint64_t index, const std::string& body)> acceptReply;
};

struct LoadResult {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  double seconds = 0;  // from the first connect to the last close
  std::vector<double> latenciesMs;
  std::string firstFailure;

  double requestsPerSecond() const { return seconds > 0 ? completed / seconds : 0; }
  // The latency at quantile `q` (0.5, 0.99) by nearest rank; 0 without data.
  double latencyMs(double q) const;
};

LoadResult runLoad(const LoadPlan& plan);

}  // namespace bench
