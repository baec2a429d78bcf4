// The token table's operations when it is a server's view of a shared pool: each change
// is planned on the view under the table's mutex, committed to etcd without it, and
// applied to the view once committed (token_table.h).
#include <chrono>
#include <set>
#include <sstream>

#include "cluster/shared_pool.h"
#include "log/log.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"
#include "tokens/token_table.h"

namespace vorn {
namespace {

// A change planned this many times and refused each time, because the other servers'
// changes kept moving the pool on, is given up: the request goes unanswered.
constexpr int maxPlans = 100;

constexpr char poolIdentifierHost[] = "shared-pool";

// How long a renewal that names no lease of the view waits for the watch to bring the
// pool's latest changes before the whole pool is read instead.
constexpr std::chrono::milliseconds watchPatience{1000};

cluster::SharedSettings sharedSettingsOf(const Data& data, const std::vector<std::string>& accepted) {
  return cluster::SharedSettings{data.tokenCount, data.dateValue, data.requiredAppVersion, accepted};
}

[[noreturn]] void giveUp() {
  throw cluster::StoreUnreachable("the shared pool kept changing under every attempt");
}

}  // namespace

std::string TokenTable::poolIdentifierFor(const std::string& poolName) {
  return serverIdentifierFor(poolIdentifierHost, poolName);
}

TokenTable::TokenTable(Data& data, LeaseList local, cluster::SharedPool& pool,
                       const cluster::PoolState& loaded)
    : data_(data), serverId_(poolIdentifierFor(pool.poolName())), shared_(&pool) {
  {
    platform::MutexLock hold(mutex_);
    localLeases_ = std::move(local);
    replaceViewLocked(loaded);
  }
  pool.follow(*this, loaded);
}

TokenTable::~TokenTable() {
  if (shared_ != nullptr) shared_->stopFollowing();
}

void TokenTable::replaceViewLocked(const cluster::PoolState& state) {
  viewAdvanced_.notify_all();
  leases_ = LeaseList(state.leases);
  poolRevision_ = state.revision;
  const cluster::SharedSettings settings = state.settings.value_or(cluster::SharedSettings());
  data_.tokenCount = settings.tokenCount;
  data_.dateValue = settings.dateValue;
  data_.requiredAppVersion = settings.requiredAppVersion;
  acceptedServerIds_ = settings.acceptedServerIds;
  // What ran out and is still in the pool runs out again in the new view.
  expiredUncommitted_.clear();
}

void TokenTable::applyLocked(std::int64_t revision, const cluster::PoolChange& change) {
  if (revision <= poolRevision_) return;  // the watch brought it already
  poolRevision_ = revision;
  viewAdvanced_.notify_all();
  for (const std::string& tokenId : change.deletedTokenIds) {
    leases_.removeId(tokenId);
    expiredUncommitted_.erase(tokenId);
  }
  for (const TokenLease& lease : change.puts) {
    expiredUncommitted_.erase(lease.tokenId);
    if (!leases_.renew(lease.tokenId, lease.issuedAt, lease.expiresAt)) {
      leases_.removeId(lease.tokenId);
      leases_.append(lease);
    }
  }
  if (change.settings) {
    data_.tokenCount = change.settings->tokenCount;
    data_.dateValue = change.settings->dateValue;
    data_.requiredAppVersion = change.settings->requiredAppVersion;
    acceptedServerIds_ = change.settings->acceptedServerIds;
  }
}

void TokenTable::poolChanged(std::int64_t revision, const cluster::PoolChange& change) {
  platform::MutexLock hold(mutex_);
  applyLocked(revision, change);
}

void TokenTable::poolReloaded(const cluster::PoolState& state) {
  platform::MutexLock hold(mutex_);
  if (state.revision >= poolRevision_) replaceViewLocked(state);
}

void TokenTable::reloadShared() {
  const cluster::PoolState state = shared_->load();
  platform::MutexLock hold(mutex_);
  if (state.revision >= poolRevision_) replaceViewLocked(state);
}

void TokenTable::catchUpShared() {
  const std::int64_t latest = shared_->currentRevision();
  {
    platform::MutexLock hold(mutex_);
    const auto until = std::chrono::steady_clock::now() + watchPatience;
    while (poolRevision_ < latest && std::chrono::steady_clock::now() < until) {
      viewAdvanced_.wait_until(mutex_, until);
    }
    if (poolRevision_ >= latest) return;
  }
  reloadShared();
}

void TokenTable::addExpiredLocked(cluster::PoolChange& change) {
  std::set<std::string> put;
  for (const TokenLease& lease : change.puts) put.insert(lease.tokenId);
  std::set<std::string> deleted(change.deletedTokenIds.begin(), change.deletedTokenIds.end());
  for (const auto& [tokenId, lease] : expiredUncommitted_) {
    if (put.count(tokenId) == 0 && deleted.insert(tokenId).second) {
      change.deletedTokenIds.push_back(tokenId);
    }
  }
}

bool TokenTable::commitShared(std::int64_t revision, const cluster::PoolChange& change) {
  // The leases whose expiry this change tells, should it be committed.
  std::vector<TokenLease> expired;
  {
    platform::MutexLock hold(mutex_);
    for (const std::string& tokenId : change.deletedTokenIds) {
      const auto it = expiredUncommitted_.find(tokenId);
      if (it != expiredUncommitted_.end()) expired.push_back(it->second);
    }
  }
  const cluster::SharedPool::CommitOutcome outcome = shared_->commit(revision, change);
  platform::MutexLock hold(mutex_);
  if (!outcome.committed) {
    if (outcome.current.revision >= poolRevision_) replaceViewLocked(outcome.current);
    return false;
  }
  counters_.expiries += expired.size();
  if (events_ != nullptr) {
    for (const TokenLease& lease : expired) events_->ended(lease, LeaseEnd::expired, lease.expiresAt);
  }
  applyLocked(outcome.revision, change);
  return true;
}

bool TokenTable::acquireShared(const TokenLease& lease, std::string& grant) {
  platform::MutexLock serial(sharedChangeMutex_);
  for (int plan = 0; plan < maxPlans; ++plan) {
    cluster::PoolChange change;
    std::int64_t revision = 0;
    bool granted = false;
    std::optional<TokenLease> earlier;
    {
      platform::MutexLock hold(mutex_);
      purgeLocked();
      revision = poolRevision_;
      if (const TokenLease* held = leases_.find(lease.tokenId)) earlier = *held;
      const std::size_t others = leases_.size() - (earlier ? 1 : 0);
      granted = static_cast<std::int64_t>(others) < data_.tokenCount;
      if (granted) {
        change.puts.push_back(lease);
      } else if (earlier) {
        // As on a server of its own: a refused client's earlier lease ends.
        change.deletedTokenIds.push_back(lease.tokenId);
      }
      addExpiredLocked(change);
      if (change.empty()) {
        ++counters_.refusedPoolFull;
        if (events_ != nullptr) events_->refused(lease, RefusalReason::poolFull, lease.issuedAt);
        return false;
      }
    }
    if (!commitShared(revision, change)) continue;
    {
      platform::MutexLock hold(mutex_);
      if (earlier && events_ != nullptr) events_->ended(*earlier, LeaseEnd::replaced, lease.issuedAt);
      if (granted) {
        ++counters_.grants;
        if (events_ != nullptr) events_->granted(lease, earlier.has_value());
      } else {
        ++counters_.refusedPoolFull;
        if (events_ != nullptr) events_->refused(lease, RefusalReason::poolFull, lease.issuedAt);
      }
    }
    if (granted) {
      grant = encodeReply(grantText(lease, serverId_), profile().encodingOffset(),
                          profile().encodingStep());
    }
    return granted;
  }
  giveUp();
}

bool TokenTable::renewShared(const std::string& encodedRenewal, bool returning) {
  platform::MutexLock serial(sharedChangeMutex_);
  // The view may not yet hold a lease another server granted a moment ago: before a
  // renewal is called unknown, the view is brought up to the pool's revision once. That
  // costs the read of one key, so renewals of no lease cannot make a server read its
  // whole pool again and again.
  bool reloaded = false;
  for (int plan = 0; plan < maxPlans; ++plan) {
    cluster::PoolChange change;
    std::int64_t revision = 0;
    std::optional<TokenLease> held;
    {
      platform::MutexLock hold(mutex_);
      purgeLocked();
      revision = poolRevision_;
      std::string tokenId;
      std::int64_t issuedAt = 0;
      if (!decodeRenewalLocked(encodedRenewal, tokenId, issuedAt)) {
        if (!returning) ++counters_.renewalsUnmatched;
        return false;
      }
      const TokenLease* lease = leases_.find(tokenId);
      if (lease != nullptr && leases_.holds(tokenId, issuedAt)) held = *lease;
      if (held && held->issuedAt != issuedAt) held.reset();
      if (!held) {
        if (reloaded) {
          if (!returning) ++counters_.renewalsUnmatched;
          return false;
        }
      } else if (returning) {
        change.deletedTokenIds.push_back(tokenId);
      } else {
        held->expiresAt = platform::currentTime() + profile().renewalSeconds();
        change.puts.push_back(*held);
      }
      if (held) addExpiredLocked(change);
    }
    if (!held) {
      catchUpShared();
      reloaded = true;
      continue;
    }
    if (!commitShared(revision, change)) continue;
    platform::MutexLock hold(mutex_);
    if (returning) {
      ++counters_.returns;
      if (events_ != nullptr) events_->ended(*held, LeaseEnd::returned, platform::currentTime());
    } else {
      ++counters_.renewalsMatched;
    }
    return true;
  }
  giveUp();
}

std::size_t TokenTable::releaseShared(const std::string& tokenId) {
  platform::MutexLock serial(sharedChangeMutex_);
  reloadShared();
  for (int plan = 0; plan < maxPlans; ++plan) {
    cluster::PoolChange change;
    std::int64_t revision = 0;
    std::optional<TokenLease> held;
    {
      platform::MutexLock hold(mutex_);
      purgeLocked();
      revision = poolRevision_;
      if (const TokenLease* lease = leases_.find(tokenId)) held = *lease;
      if (!held) return 0;
      change.deletedTokenIds.push_back(tokenId);
      addExpiredLocked(change);
    }
    if (!commitShared(revision, change)) continue;
    platform::MutexLock hold(mutex_);
    ++counters_.releases;
    if (events_ != nullptr) events_->ended(*held, LeaseEnd::released, platform::currentTime());
    return 1;
  }
  giveUp();
}

bool TokenTable::changeSharedSettings(const std::function<void(Data&)>& change) {
  platform::MutexLock serial(sharedChangeMutex_);
  for (int plan = 0; plan < maxPlans; ++plan) {
    cluster::PoolChange poolChange;
    std::int64_t revision = 0;
    cluster::SharedSettings before;
    {
      platform::MutexLock hold(mutex_);
      revision = poolRevision_;
      before = sharedSettingsOf(data_, acceptedServerIds_);
      // The change is made on the view's settings to see what it does to the pool's;
      // they are set back until the pool has taken them.
      change(data_);
      const cluster::SharedSettings after = sharedSettingsOf(data_, acceptedServerIds_);
      data_.tokenCount = before.tokenCount;
      data_.dateValue = before.dateValue;
      data_.requiredAppVersion = before.requiredAppVersion;
      if (after != before) poolChange.settings = after;
    }
    if (poolChange.settings && !commitShared(revision, poolChange)) continue;
    // The settings of this server alone (port, address) stay in its own record, with
    // the local leases it had when it joined the pool.
    std::string localRecord;
    {
      platform::MutexLock hold(mutex_);
      if (events_ != nullptr && poolChange.settings &&
          poolChange.settings->tokenCount != before.tokenCount) {
        events_->poolChanged(poolChange.settings->tokenCount);
      }
      localRecord = data_.recordText(localLeases_);
    }
    return data_.writeSnapshot(localRecord);
  }
  giveUp();
}

}  // namespace vorn
