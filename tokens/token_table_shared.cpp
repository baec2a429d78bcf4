// The token table's operations when it is a server's view of a shared pool: the pool
// (cluster/shared_pool.h) plans, commits and confirms each change; the table decodes the
// requests, counts and tells the events (token_table.h).
#include <algorithm>

#include "cluster/shared_pool.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"
#include "tokens/token_table.h"

namespace vorn {
namespace {

// Fixed host name for pool identifiers, so every server of one pool forms the same identifier
// whatever its own host is called.
constexpr char poolIdentifierHost[] = "shared-pool";

}  // namespace

std::string TokenTable::poolIdentifierFor(const std::string& poolName) {
  return serverIdentifierFor(poolIdentifierHost, poolName);
}

// The pool's settings are taken under the mutex before `follow`, so the view holds the pool's
// values before the pool's first callback.
TokenTable::TokenTable(Data& data, LeaseList local, cluster::SharedPool& pool)
    : data_(data), serverId_(poolIdentifierFor(pool.poolName())), shared_(&pool) {
  {
    platform::MutexLock hold(mutex_);
    localLeases_ = std::move(local);
    takeSettingsLocked(pool.settings());
  }
  pool.follow(*this);
}

// Stops the pool's callbacks (settingsChanged, leaseExpired) before the table's members go.
TokenTable::~TokenTable() {
  if (shared_ != nullptr) shared_->stopFollowing();
}

// Caller holds mutex_. Only the pool-wide settings and accepted server identifiers are replaced;
// the server's own settings in data_ stay.
void TokenTable::takeSettingsLocked(const cluster::SharedSettings& settings) {
  data_.tokenCount = settings.tokenCount;
  data_.dateValue = settings.dateValue;
  data_.requiredAppVersion = settings.requiredAppVersion;
  acceptedServerIds_ = settings.acceptedServerIds;
}

void TokenTable::settingsChanged(const cluster::SharedSettings& settings) {
  platform::MutexLock hold(mutex_);
  takeSettingsLocked(settings);
}

// Told by the pool when a lease ran out; the lease's own expiry time is given as its end.
void TokenTable::leaseExpired(const TokenLease& lease) {
  platform::MutexLock hold(mutex_);
  ++counters_.expiries;
  if (events_ != nullptr) events_->ended(lease, LeaseEnd::expired, lease.expiresAt);
}

// The pool decides alone; the table only counts and tells. The earlier lease of the same
// identifier is told before the new grant or refusal: as expired (and counted) when it had run
// out, else as replaced (not counted), and only the replaced case marks the grant as replacing.
// Example: "back" granted at -5 seconds, then asked again, gives granted, expired, granted.
bool TokenTable::acquireShared(const TokenLease& lease, std::string& grant) {
  const cluster::GrantOutcome outcome = shared_->grant(lease);
  if (outcome.versionRefused) {
    // The required version changed while the grant was planned.
    refusedForVersion(lease);
    return false;
  }
  {
    platform::MutexLock hold(mutex_);
    if (outcome.earlier) {
      if (outcome.earlierHadRunOut) {
        ++counters_.expiries;
        if (events_ != nullptr) events_->ended(*outcome.earlier, LeaseEnd::expired, outcome.earlier->expiresAt);
      } else if (events_ != nullptr) {
        events_->ended(*outcome.earlier, LeaseEnd::replaced, lease.issuedAt);
      }
    }
    if (outcome.granted) {
      ++counters_.grants;
      if (events_ != nullptr) events_->granted(outcome.lease, outcome.earlier && !outcome.earlierHadRunOut);
    } else {
      ++counters_.refusedPoolFull;
      if (events_ != nullptr) events_->refused(lease, RefusalReason::poolFull, lease.issuedAt);
    }
  }
  // Encoded outside the mutex; a refusal leaves `grant` as it was.
  if (!outcome.granted) return false;
  grant = encodeReply(grantText(outcome.lease, serverId_), profile().encodingOffset(),
                      profile().encodingStep());
  return true;
}

// Decoding is done under the mutex because it reads the accepted server identifiers; the pool call
// runs outside it, so a slow etcd holds up only this request. Returns never count as unmatched
// renewals.
bool TokenTable::renewShared(const std::string& encodedRenewal, bool returning) {
  std::string tokenId;
  std::int64_t issuedAt = 0;
  {
    platform::MutexLock hold(mutex_);
    if (!decodeRenewalLocked(encodedRenewal, tokenId, issuedAt)) {
      if (!returning) ++counters_.renewalsUnmatched;
      return false;
    }
  }
  const std::optional<TokenLease> held =
      returning ? shared_->end(tokenId, issuedAt)
                : shared_->renew(tokenId, issuedAt, platform::currentTime() + profile().renewalSeconds());
  platform::MutexLock hold(mutex_);
  if (!held) {
    if (!returning) ++counters_.renewalsUnmatched;
    return false;
  }
  if (returning) {
    ++counters_.returns;
    if (events_ != nullptr) events_->ended(*held, LeaseEnd::returned, platform::currentTime());
  } else {
    ++counters_.renewalsMatched;
  }
  return true;
}

// At most one lease of an identifier is in the pool, so this returns 0 or 1.
std::size_t TokenTable::releaseShared(const std::string& tokenId) {
  const std::optional<TokenLease> held = shared_->release(tokenId);
  if (!held) return 0;
  platform::MutexLock hold(mutex_);
  ++counters_.releases;
  if (events_ != nullptr) events_->ended(*held, LeaseEnd::released, platform::currentTime());
  return 1;
}

bool TokenTable::changeSharedSettings(const std::function<void(Data&)>& change) {
  // The pool size before the change, so poolChanged is told only when it really changed.
  std::int32_t poolBefore = 0;
  {
    platform::MutexLock hold(mutex_);
    poolBefore = data_.tokenCount;
  }
  // The change is made on a copy of the pool's settings, as they are in etcd now.
  const cluster::SharedSettings after = shared_->changeSettings([&](cluster::SharedSettings& settings) {
    platform::MutexLock hold(mutex_);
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
  // The settings of this server alone (port, address) stay in its own record, with the
  // local leases it had when it joined the pool.
  std::string localRecord;
  {
    platform::MutexLock hold(mutex_);
    takeSettingsLocked(after);
    if (events_ != nullptr && after.tokenCount != poolBefore) events_->poolChanged(after.tokenCount);
    // Built under the mutex; the write itself runs outside it, and its result is the return value.
    localRecord = data_.recordText(localLeases_);
  }
  return data_.writeSnapshot(localRecord);
}

}  // namespace vorn
