// The HTTP side of talking to an etcd cluster through its JSON gateway (v3 API): one
// POST answered by the first member that can, and one long-lived stream (a watch). It
// knows every member's address and moves to the next when one does not answer, so a
// cluster that keeps its quorum keeps answering while any member is down.
//
// Two kinds of failure are told apart, since they call for different things:
//   StoreUnreachable  no member gave an answer, or every answer said the cluster cannot
//                     serve now (no leader, no quorum, a timeout inside etcd): an outage,
//                     which passes; the request may or may not have been carried out.
//   StoreRefused      etcd answered and refused the request itself (too many operations
//                     in one transaction, a request too large, the database full, no
//                     permission): asking again or another member changes nothing, and
//                     nothing was carried out.
//
// Threads: every call may be made from any thread at the same time; each uses a
// connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::cluster {

// Either failure, for callers that only report it.
class StoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StoreUnreachable : public StoreFailure {
 public:
  using StoreFailure::StoreFailure;
};

class StoreRefused : public StoreFailure {
 public:
  using StoreFailure::StoreFailure;
};

// The addresses of a cluster's members, written "http://HOST:PORT" and separated by
// commas. Returns false with a reason when any is not such an address.
bool parseEndpoints(const std::string& text, std::vector<std::string>& endpoints,
                    std::string& error);

// One answer of etcd with HTTP status 200.
struct EtcdReply {
  std::string body;
  // The answering member's clock when it answered (its HTTP Date header, seconds since
  // 1970), and this machine's clock then; nothing without a usable Date header.
  std::optional<std::int64_t> memberTime;
  std::int64_t localTime = 0;
};

class EtcdTransport {
 public:
  // `endpoints`: "http://HOST:PORT" of each member. `timeout`: how long one member may
  // take to answer one request.
  EtcdTransport(std::vector<std::string> endpoints, std::chrono::milliseconds timeout);

  // POSTs `body` (JSON) to `path` at each member in turn, from the last that answered,
  // and returns the first answer with HTTP status 200. Throws StoreUnreachable or
  // StoreRefused as above.
  EtcdReply post(const std::string& path, const std::string& body) const;

  // POSTs `body` to `path` at the member that answered last and hands every piece of
  // the streamed answer to `onBytes` until it returns false, `stop` is set (checked
  // about once a second) or the stream ends. Returns normally only when `stop` was set;
  // otherwise throws StoreUnreachable (with the reason `onBytes` gave when it ended the
  // stream), and the next stream starts at the next member. A machine that is gone is
  // noticed by TCP keepalives within seconds; a member that is there but silent is the
  // caller's to notice (by `onBytes` or `stop`).
  void stream(const std::string& path, const std::string& body,
              const std::function<bool(const char* data, std::size_t size, std::string& why)>& onBytes,
              const std::atomic<bool>& stop) const;

  // The next stream and post start at the next member (the current one misbehaved).
  void skipMember() const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_;
  mutable std::atomic<std::size_t> preferred_{0};
};

}  // namespace vorn::cluster
