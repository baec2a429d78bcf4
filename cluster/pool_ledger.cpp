/*
 * Adapts a SharedPool to the Ledger interface. Grants, renewals, returns and releases go straight
 * to the pool; this class only reports their effects to the observer and mirrors the pool's
 * settings into Data. Calls into the pool are made without mutex_ held, and the lock is taken
 * afterwards to read observer_ and touch data_. Once observe has started following, the pool calls
 * back through settingsChanged and leaseExpired on its own threads. The destructor stops following
 * only if observe was called.
 */
#include "cluster/pool_ledger.h"

#include <algorithm>

#include "platform/clock.h"
#include "state/data.h"

namespace vorn::cluster {
namespace {

// A version refusal takes precedence over a policy rule. When neither applies, a default Refusal
// is returned.
Refusal refusalOf(const GrantOutcome& outcome) {
  if (outcome.versionRefused) return Refusal{RefusalReason::appVersion, {}};
  if (outcome.refusingRule) return Refusal{RefusalReason::policy, *outcome.refusingRule};
  return Refusal{};
}

}  // namespace

PoolLedger::PoolLedger(Data& data, LeaseList local, SharedPool& pool)
    : data_(data), pool_(pool), localLeases_(std::move(local)) {
  // The pool's current settings are copied at once, so data_ matches the pool before any callback
  // arrives.
  platform::MutexLock hold(mutex_);
  takeSettingsLocked(pool.settings());
}

PoolLedger::~PoolLedger() {
  if (following_) pool_.stopFollowing();
}

void PoolLedger::observe(LeaseEvents& observer) {
  {
    // observer_ is set before follow, so the pool's first callbacks already find it.
    platform::MutexLock hold(mutex_);
    observer_ = &observer;
  }
  following_ = true;
  pool_.follow(*this);
}

void PoolLedger::takeSettingsLocked(const SharedSettings& settings) {
  data_.tokenCount = settings.tokenCount;
  data_.dateValue = settings.dateValue;
  data_.requiredAppVersion = settings.requiredAppVersion;
  acceptedServerIds_ = settings.acceptedServerIds;
}

void PoolLedger::settingsChanged(const SharedSettings& settings) {
  platform::MutexLock hold(mutex_);
  takeSettingsLocked(settings);
}

void PoolLedger::leaseExpired(const TokenLease& lease) {
  platform::MutexLock hold(mutex_);
  if (observer_ != nullptr) observer_->ended(lease, LeaseEnd::expired, lease.expiresAt);
}

GrantDecision PoolLedger::grant(const TokenLease& request) {
  // The pool decides and commits first. The observer hears the outcome afterwards, under the lock.
  const GrantOutcome outcome = pool_.grant(request);
  platform::MutexLock hold(mutex_);
  if (observer_ != nullptr) tellGrantLocked(request, outcome);
  if (outcome.granted) return GrantDecision{outcome.lease, {}};
  return GrantDecision{std::nullopt, refusalOf(outcome)};
}

void PoolLedger::tellGrantLocked(const TokenLease& request, const GrantOutcome& outcome) {
  if (outcome.versionRefused) {
    // The required version changed while the grant was made.
    observer_->refused(request, Refusal{RefusalReason::appVersion, {}}, request.issuedAt);
    return;
  }
  // A replaced lease that had already run out is reported as expired at its own expiry. Otherwise
  // it is reported as replaced at the request's issue time.
  if (outcome.earlier) {
    if (outcome.earlierHadRunOut) {
      observer_->ended(*outcome.earlier, LeaseEnd::expired, outcome.earlier->expiresAt);
    } else {
      observer_->ended(*outcome.earlier, LeaseEnd::replaced, request.issuedAt);
    }
  }
  if (outcome.granted) {
    // The flag tells the observer whether the grant replaced a lease that was still live.
    observer_->granted(outcome.lease, outcome.earlier && !outcome.earlierHadRunOut);
  } else {
    observer_->refused(request, refusalOf(outcome), request.issuedAt);
  }
}

bool PoolLedger::renew(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) {
  // Renewals raise no event. The result is only whether the pool found and renewed the lease.
  return pool_.renew(tokenId, issuedAt, expiresAt).has_value();
}

bool PoolLedger::giveBack(const std::string& tokenId, std::int64_t issuedAt) {
  const std::optional<TokenLease> held = pool_.end(tokenId, issuedAt);
  if (!held) return false;
  platform::MutexLock hold(mutex_);
  // Only an end the pool confirmed is reported. For a lease the pool did not hold, false is
  // returned and no event is raised.
  if (observer_ != nullptr) observer_->ended(*held, LeaseEnd::returned, platform::currentTime());
  return true;
}

std::size_t PoolLedger::release(const std::string& tokenId) {
  const std::optional<TokenLease> held = pool_.release(tokenId);
  if (!held) return 0;
  platform::MutexLock hold(mutex_);
  if (observer_ != nullptr) observer_->ended(*held, LeaseEnd::released, platform::currentTime());
  return 1;
}

int PoolLedger::purgeExpired() {
  // Only a view drops them: the server that deletes a run-out lease from the pool tells
  // its expiry (leaseExpired).
  LeaseList view(pool_.leases());
  // The count is what the local view dropped, not what was deleted in etcd.
  return static_cast<int>(view.purgeExpired(platform::currentTime, nullptr));
}

bool PoolLedger::changeSettings(const std::function<void(Data&)>& change) {
  std::int32_t poolBefore = 0;
  {
    platform::MutexLock hold(mutex_);
    // The pool size from before the change lets poolChanged fire only when the change alters it.
    poolBefore = data_.tokenCount;
  }
  // The change is made on a copy of the pool's settings, as they are in etcd now.
  const SharedSettings after = pool_.changeSettings([&](SharedSettings& settings) {
    platform::MutexLock hold(mutex_);
    // data_ briefly holds the pool's settings so that `change` sees and edits them. This server's
    // own values are then put back, and data_ takes the committed settings only below, through
    // takeSettingsLocked.
    const std::int32_t ownCount = data_.tokenCount;
    const std::int64_t ownDate = data_.dateValue;
    const std::string ownVersion = data_.requiredAppVersion;
    data_.tokenCount = settings.tokenCount;
    data_.dateValue = settings.dateValue;
    data_.requiredAppVersion = settings.requiredAppVersion;
    change(data_);
    settings.tokenCount = data_.tokenCount;
    settings.dateValue = data_.dateValue;
    settings.requiredAppVersion = data_.requiredAppVersion;
    data_.tokenCount = ownCount;
    data_.dateValue = ownDate;
    data_.requiredAppVersion = ownVersion;
  });
  std::string localRecord;
  {
    platform::MutexLock hold(mutex_);
    takeSettingsLocked(after);
    // The record is built under the lock from the settings just taken and the local leases. It is
    // written outside the lock, and that write's result is returned.
    if (observer_ != nullptr && after.tokenCount != poolBefore) observer_->poolChanged(after.tokenCount);
    localRecord = data_.recordText(localLeases_);
  }
  return data_.writeSnapshot(localRecord);
}

GrantTerms PoolLedger::grantTerms() const {
  platform::MutexLock hold(mutex_);
  return GrantTerms{data_.dateValue, data_.requiredAppVersion};
}

// The rules are dereferenced and handed to the pool; this ledger keeps no copy of the pointer.
void PoolLedger::applyPolicy(std::shared_ptr<const policy::SeatRules> rules) { pool_.changePolicy(*rules); }

PolicyInForce PoolLedger::policyInForce() {
  PoolPolicy inForce = pool_.policy();
  // The pool size is narrowed to int32 for PolicyInForce.
  return PolicyInForce{std::move(inForce.rules), std::move(inForce.holdings),
                       static_cast<std::int32_t>(inForce.pool), inForce.leasesOut};
}

bool PoolLedger::acceptsGrantsOf(const std::string& serverId) const {
  platform::MutexLock hold(mutex_);
  // This is a linear search of the server ids from the latest settings taken.
  return std::find(acceptedServerIds_.begin(), acceptedServerIds_.end(), serverId) !=
         acceptedServerIds_.end();
}

void PoolLedger::read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader) {
  platform::MutexLock hold(mutex_);
  // The reader runs under mutex_ on a copy of the pool's leases. purgeFirst drops run-out leases
  // from that copy only.
  LeaseList view(pool_.leases());
  if (purgeFirst) view.purgeExpired(platform::currentTime, nullptr);
  reader(view);
}

}  // namespace vorn::cluster
