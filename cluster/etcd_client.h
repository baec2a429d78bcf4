// A client of an etcd cluster (v3 API) through its JSON gateway: reads of keys and key
// ranges, transactions with guards, leases and a watch of a key range. The HTTP side,
// and which member answers, is etcd_transport's; the answers' reading is etcd_replies'.
//
// Every call throws StoreUnreachable when the cluster gives no answer (the change of a
// transaction may then have been made or not) and StoreRefused when etcd refuses the
// request itself; nothing else throws.
//
// It also keeps the last answer's clock sample (the answering member's Date header
// against this machine's clock), so that a server can tell whether its clock agrees
// with the cluster's.
//
// Threads: every call may be made from any thread at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/etcd_replies.h"
#include "cluster/etcd_transport.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace vorn::cluster {

// The key just past every key that begins with `prefix`: etcd's range end of a prefix.
std::string rangeEndOf(std::string prefix);

// One guard of a transaction: the target of the key `key` (or of every key in
// [key, rangeEnd) when rangeEnd is set; a range without keys compares as one absent
// key) compared with `revision` or `value`.
struct Compare {
  enum class Target { createRevision, modRevision, value };
  enum class Result { equal, notEqual, less, greater };
  std::string key;
  std::string rangeEnd;
  Target target = Target::modRevision;
  Result result = Result::equal;
  std::int64_t revision = 0;
  std::string value;

  // The key does not exist (for a range: no key of it exists).
  static Compare absent(std::string key, std::string rangeEnd = "");
  // The key was last changed at `modRevision` (0: it does not exist).
  static Compare unchangedSince(std::string key, std::int64_t modRevision);
};

// One operation of a transaction.
struct TxnOperation {
  enum class Kind { put, remove, read };
  Kind kind = Kind::put;
  std::string key;
  std::string value;      // put
  std::int64_t lease = 0; // put: the etcd lease to attach the key to; 0: none
  std::string rangeEnd;   // read: the end of the range; empty: the key alone

  static TxnOperation put(std::string key, std::string value, std::int64_t lease = 0);
  static TxnOperation remove(std::string key);
  static TxnOperation read(std::string key, std::string rangeEnd = "");
};

struct ClockSample {
  std::int64_t memberTime = 0;  // the member's clock, to the second, when it answered
  std::int64_t localTime = 0;   // this machine's clock when the answer arrived
  std::chrono::steady_clock::time_point taken;
};

class EtcdClient {
 public:
  EtcdClient(EtcdConnection connection, std::chrono::milliseconds timeout);

  // The keys in [key, rangeEnd) (the key alone when rangeEnd is empty), read with the
  // cluster's consent (a member cut off from the quorum cannot answer) at the latest
  // revision or at `revision`; at most `limit` keys (0: all); with `countOnly` only
  // their number.
  struct RangeOptions {
    std::int64_t limit = 0;
    std::int64_t revision = 0;
    bool countOnly = false;
  };
  RangeReply range(const std::string& key, const std::string& rangeEnd,
                   const RangeOptions& options) const;
  // Every key that begins with `prefix`, in key order, as one consistent read at one
  // revision, fetched in pages so that no answer grows with the pool.
  RangeReply rangePrefix(const std::string& prefix) const;

  // Runs `success` when every guard holds, otherwise `failure`, as one step.
  TxnReply transaction(const std::vector<Compare>& guards,
                       const std::vector<TxnOperation>& success,
                       const std::vector<TxnOperation>& failure) const;

  // Grants an etcd lease of `ttlSeconds`; returns its identifier.
  std::int64_t grantLease(std::int64_t ttlSeconds) const;

  // Watches the keys beginning with `prefix` from store revision `fromRevision` on, and
  // calls `onMessage` with each message that carries events, in order. Returns once
  // `stop` is set (within about a second); throws StoreUnreachable when the watch
  // cannot be made, breaks off, is ended by `onMessage` returning false (with the
  // reason it gave), or when the revision is no longer kept (compacted).
  void watch(const std::string& prefix, std::int64_t fromRevision,
             const std::function<bool(const WatchMessage&, std::string& why)>& onMessage,
             const std::atomic<bool>& stop) const;

  // The newest clock sample, or nothing before the first answer with a Date header.
  std::optional<ClockSample> lastClockSample() const EXCLUDES(clockMutex_);

  const std::vector<std::string>& endpoints() const { return transport_.endpoints(); }
  const EtcdTransport& transport() const { return transport_; }

 private:
  std::string post(const std::string& path, const std::string& body) const EXCLUDES(clockMutex_);

  EtcdTransport transport_;
  mutable platform::Mutex clockMutex_;
  mutable std::optional<ClockSample> clock_ GUARDED_BY(clockMutex_);
};

}  // namespace vorn::cluster
