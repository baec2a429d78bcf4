// One pool of tokens kept in an etcd cluster, which several servers serve at once. The
// pool's settings and leases are keys of their own (pool_layout.h); every change is one
// guarded etcd transaction that is made only if the pool is still at the revision the
// change was planned on, so no two servers ever lend the same last token.
//
// A server keeps a view of the pool (the token table) and follows the pool's changes
// through an etcd watch, so that reading the pool costs no round trip. A health check
// once a second tells whether the cluster still answers with its quorum; while it does
// not, the view is stale, and staleSince() says since when. The loss and the recovery
// are logged once each.
//
// Threads: load and commit may be called from any thread; the follower calls its
// listener on a thread of its own, one call at a time, until stopFollowing returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/pool_layout.h"
#include "cluster/shared_settings.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/token_lease.h"

namespace vorn::cluster {

// The pool as read at one revision.
struct PoolState {
  // The pool's revision: the etcd revision of its last change; 0 for a pool never
  // changed.
  std::int64_t revision = 0;
  std::int64_t readAt = 0;  // the etcd revision at which it was read
  std::optional<SharedSettings> settings;  // nothing for a pool whose settings were never set
  std::vector<TokenLease> leases;          // by grant time
};

// Changes made to the pool at one revision, as a commit or a watch reports them.
struct PoolChange {
  std::vector<TokenLease> puts;               // new leases and renewed ones
  std::vector<std::string> deletedTokenIds;
  std::optional<SharedSettings> settings;     // new settings
  bool empty() const { return puts.empty() && deletedTokenIds.empty() && !settings; }
};

struct PoolStatistics {
  std::uint64_t roundTrips = 0;          // requests answered by etcd
  std::uint64_t roundTripMicroseconds = 0;  // their time together
  std::uint64_t conflicts = 0;           // changes refused because the pool had moved on
  std::uint64_t unreachable = 0;         // requests that got no answer
};

class SharedPool {
 public:
  // Told of every change of the pool after the revision it was given, in order.
  class Listener {
   public:
    virtual ~Listener() = default;
    // `change` was made at pool revision `revision`.
    virtual void poolChanged(std::int64_t revision, const PoolChange& change) = 0;
    // The follower read the whole pool again (after losing the watch).
    virtual void poolReloaded(const PoolState& state) = 0;
  };

  SharedPool(EtcdConnection connection, std::string poolName);
  ~SharedPool();

  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  const std::string& poolName() const { return poolName_; }
  const std::vector<std::string>& endpoints() const { return client_.endpoints(); }

  // Reads the whole pool. Throws StoreUnreachable.
  PoolState load();
  // Reads only the pool's revision, with the cluster's consent. Throws StoreUnreachable.
  std::int64_t currentRevision();

  struct CommitOutcome {
    bool committed = false;
    std::int64_t revision = 0;  // the pool's new revision when committed
    PoolState current;          // the pool as it is now, when not committed
  };
  // Makes `change` when the pool is still at `expectedRevision`. Throws
  // StoreUnreachable; the change may then have been made or not.
  CommitOutcome commit(std::int64_t expectedRevision, const PoolChange& change);

  // Starts following the pool's changes made after `state` (the one the listener
  // holds), and checking the cluster's health. `listener` must stay until
  // stopFollowing (or the destructor) returns.
  void follow(Listener& listener, const PoolState& state);
  void stopFollowing();

  // Since when (seconds since 1970) etcd has not answered; nothing while it does.
  std::optional<std::int64_t> staleSince() const EXCLUDES(mutex_);
  PoolStatistics statistics() const EXCLUDES(mutex_);

 private:
  PoolState stateOf(const std::vector<KeyValue>& keys, std::int64_t readAt) const;
  // The keys that begin with `prefix`, read with the cluster's consent, as a state.
  PoolState read(const std::string& prefix);
  void noteAnswered(std::uint64_t microseconds) EXCLUDES(mutex_);
  void noteUnreachable(const std::string& why) EXCLUDES(mutex_);
  void followLoop(Listener& listener, std::int64_t seen, std::int64_t readAt);
  void healthLoop();
  // Waits up to `seconds` or until stopping; false when stopping.
  bool pause(int seconds) EXCLUDES(mutex_);

  const std::string poolName_;
  const PoolLayout layout_;
  const EtcdClient client_;

  mutable platform::Mutex mutex_;
  std::optional<std::int64_t> staleSince_ GUARDED_BY(mutex_);
  PoolStatistics statistics_ GUARDED_BY(mutex_);
  std::condition_variable_any stopping_;

  std::atomic<bool> stop_{false};
  std::thread follower_;
  std::thread health_;
};

}  // namespace vorn::cluster
