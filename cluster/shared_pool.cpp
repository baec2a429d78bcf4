#include "cluster/shared_pool.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "log/log.h"
#include "platform/clock.h"

namespace vorn::cluster {
namespace {

// How long one etcd member may take to answer. A member without its quorum keeps a
// request for seconds before it gives up; the next member is asked instead.
constexpr std::chrono::milliseconds memberTimeout{2000};
constexpr int healthCheckSeconds = 1;

std::uint64_t microsecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

SharedPool::SharedPool(EtcdConnection connection, std::string poolName)
    : poolName_(std::move(poolName)),
      layout_(poolName_),
      client_(std::move(connection), memberTimeout) {}

SharedPool::~SharedPool() { stopFollowing(); }

PoolState SharedPool::stateOf(const std::vector<KeyValue>& keys, std::int64_t readAt) const {
  PoolState state;
  state.readAt = readAt;
  for (const KeyValue& kv : keys) {
    if (kv.key == layout_.revisionKey()) {
      state.revision = kv.modRevision;
    } else if (kv.key == layout_.settingsKey()) {
      state.settings = settingsOfValue(kv.value);
    } else if (layout_.tokenIdOfKey(kv.key)) {
      if (std::optional<TokenLease> lease = leaseOfValue(kv.value)) {
        state.leases.push_back(std::move(*lease));
      }
    }
  }
  std::stable_sort(state.leases.begin(), state.leases.end(),
                   [](const TokenLease& a, const TokenLease& b) { return a.issuedAt < b.issuedAt; });
  return state;
}

PoolState SharedPool::read(const std::string& prefix) {
  const auto started = std::chrono::steady_clock::now();
  RangeReply reply;
  try {
    reply = client_.rangePrefix(prefix);
  } catch (const StoreUnreachable& e) {
    noteUnreachable(e.what());
    throw;
  }
  noteAnswered(microsecondsSince(started));
  return stateOf(reply.kvs, reply.revision);
}

PoolState SharedPool::load() { return read(layout_.prefix()); }

std::int64_t SharedPool::currentRevision() { return read(layout_.revisionKey()).revision; }

SharedPool::CommitOutcome SharedPool::commit(std::int64_t expectedRevision,
                                             const PoolChange& change) {
  std::vector<TxnOperation> operations;
  for (const TokenLease& lease : change.puts) {
    operations.push_back(TxnOperation::put(layout_.leaseKey(lease.tokenId), leaseValue(lease)));
  }
  if (change.settings) {
    operations.push_back(TxnOperation::put(layout_.settingsKey(), settingsValue(*change.settings)));
  }
  // The revision key changes with every change, so that its revision is the pool's.
  operations.push_back(TxnOperation::put(layout_.revisionKey(), ""));
  for (const std::string& tokenId : change.deletedTokenIds) {
    operations.push_back(TxnOperation::remove(layout_.leaseKey(tokenId)));
  }

  const auto started = std::chrono::steady_clock::now();
  TxnReply result;
  try {
    result = client_.transaction({Compare::unchangedSince(layout_.revisionKey(), expectedRevision)},
                                 operations,
                                 {TxnOperation::read(layout_.prefix(), rangeEndOf(layout_.prefix()))});
  } catch (const StoreUnreachable& e) {
    noteUnreachable(e.what());
    throw;
  }
  noteAnswered(microsecondsSince(started));
  CommitOutcome outcome;
  outcome.committed = result.succeeded;
  if (result.succeeded) {
    outcome.revision = result.revision;
  } else {
    std::vector<KeyValue> current;
    if (!result.reads.empty() && result.reads.front()) current = result.reads.front()->kvs;
    outcome.current = stateOf(current, result.revision);
    platform::MutexLock hold(mutex_);
    ++statistics_.conflicts;
  }
  return outcome;
}

void SharedPool::follow(Listener& listener, const PoolState& state) {
  stop_ = false;
  follower_ = std::thread([this, &listener, seen = state.revision, readAt = state.readAt] {
    followLoop(listener, seen, readAt);
  });
  health_ = std::thread([this] { healthLoop(); });
}

void SharedPool::stopFollowing() {
  {
    platform::MutexLock hold(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  if (follower_.joinable()) follower_.join();
  if (health_.joinable()) health_.join();
}

bool SharedPool::pause(int seconds) {
  platform::MutexLock hold(mutex_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stop_ && std::chrono::steady_clock::now() < until) stopping_.wait_until(mutex_, until);
  return !stop_;
}

void SharedPool::followLoop(Listener& listener, std::int64_t seen, std::int64_t readAt) {
  // The events of one revision are one change; a watch answer may hold several.
  std::int64_t watchFrom = readAt + 1;
  const auto deliver = [this, &listener, &seen, &watchFrom](const WatchMessage& message, std::string&) {
    std::map<std::int64_t, PoolChange> changes;
    for (const WatchEvent& event : message.events) {
      PoolChange& change = changes[event.kv.modRevision];
      const std::optional<std::string> tokenId = layout_.tokenIdOfKey(event.kv.key);
      if (tokenId) {
        if (event.deleted) {
          change.deletedTokenIds.push_back(*tokenId);
        } else if (std::optional<TokenLease> lease = leaseOfValue(event.kv.value)) {
          change.puts.push_back(std::move(*lease));
        }
      } else if (event.kv.key == layout_.settingsKey() && !event.deleted) {
        change.settings = settingsOfValue(event.kv.value);
      }
    }
    for (const auto& [at, change] : changes) {
      watchFrom = std::max(watchFrom, at + 1);
      if (at <= seen) continue;
      listener.poolChanged(at, change);
      seen = at;
    }
    return true;
  };
  bool reload = false;
  while (!stop_) {
    try {
      if (reload) {
        const PoolState state = load();
        listener.poolReloaded(state);
        seen = state.revision;
        watchFrom = state.readAt + 1;
        reload = false;
      }
      client_.watch(layout_.prefix(), watchFrom, deliver, stop_);
    } catch (const StoreUnreachable& e) {
      noteUnreachable(e.what());
      reload = true;
      if (!pause(healthCheckSeconds)) return;
    }
  }
}

void SharedPool::healthLoop() {
  while (pause(healthCheckSeconds)) {
    const auto started = std::chrono::steady_clock::now();
    try {
      client_.range(layout_.revisionKey(), "", {});
      noteAnswered(microsecondsSince(started));
    } catch (const StoreUnreachable& e) {
      noteUnreachable(e.what());
    }
  }
}

void SharedPool::noteAnswered(std::uint64_t microseconds) {
  bool recovered = false;
  {
    platform::MutexLock hold(mutex_);
    ++statistics_.roundTrips;
    statistics_.roundTripMicroseconds += microseconds;
    recovered = staleSince_.has_value();
    staleSince_.reset();
  }
  if (recovered) sharedLog.warn("The shared pool %s answers again from etcd.", poolName_.c_str());
}

void SharedPool::noteUnreachable(const std::string& why) {
  bool lost = false;
  {
    platform::MutexLock hold(mutex_);
    ++statistics_.unreachable;
    lost = !staleSince_.has_value();
    if (lost) staleSince_ = platform::currentTime();
  }
  if (lost) {
    sharedLog.error("The shared pool %s cannot be reached in etcd (%s): no grant, renewal or "
                    "return is answered until it can, and the status page shows the pool as "
                    "it was last seen.",
                    poolName_.c_str(), why.c_str());
  }
}

std::optional<std::int64_t> SharedPool::staleSince() const {
  platform::MutexLock hold(mutex_);
  return staleSince_;
}

PoolStatistics SharedPool::statistics() const {
  platform::MutexLock hold(mutex_);
  return statistics_;
}

}  // namespace vorn::cluster
