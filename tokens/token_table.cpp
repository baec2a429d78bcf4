#include "tokens/token_table.h"

#include <sstream>

#include "cluster/pool_ledger.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "platform/network.h"
#include "state/data.h"
#include "state/local_ledger.h"
#include "state/policy_record.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace vorn {
namespace {

// The host name from which a shared pool's identifier is formed, with the pool's name.
constexpr char poolIdentifierHost[] = "shared-pool";

}  // namespace

std::string TokenTable::poolIdentifierFor(const std::string& poolName) {
  return serverIdentifierFor(poolIdentifierHost, poolName);
}

TokenTable::TokenTable(Data& data, LeaseList stored)
    : serverId_(serverIdentifierFor(platform::hostName(), data.storeName)),
      ledger_(std::make_unique<LocalLedger>(data, std::move(stored))) {
  ledger_->observe(*this);
  std::string error;
  if (const auto rules = readStoredPolicy(data.store(), data.storeName, error)) {
    ledger_->applyPolicy(rules);
  } else {
    // The policy was checked when it was loaded: only damage, or a server older than
    // the policy, gets here. Serving without it is better than serving nobody.
    sharedLog.error("The seat policy %s cannot be used (%s); no policy applies until one is "
                    "loaded again.",
                    data.store().location(data.storeName, platform::RecordKind::policy).c_str(),
                    error.c_str());
  }
}

TokenTable::TokenTable(Data& data, LeaseList local, cluster::SharedPool& pool)
    : serverId_(poolIdentifierFor(pool.poolName())),
      shared_(&pool),
      ledger_(std::make_unique<cluster::PoolLedger>(data, std::move(local), pool)) {
  ledger_->observe(*this);
}

TokenTable::~TokenTable() = default;

bool TokenTable::acquireToken(const TokenLease& lease, std::string& grant) {
  grant.clear();
  const GrantDecision decision = ledger_->grant(lease);
  if (!decision.lease) {
    // Said here, after the ledger has let go: a console that is slow to take the line
    // holds up this request alone.
    if (decision.refusal.reason == RefusalReason::policy) {
      sharedLog.info("Token request of %s on %s at %s refused by the seat policy: %s", lease.login.c_str(),
                     lease.computer.empty() ? "-" : lease.computer.c_str(), lease.ip.c_str(),
                     decision.refusal.rule.c_str());
    }
    return false;
  }
  grant = encodeReply(grantText(*decision.lease, serverId_), profile().encodingOffset(),
                      profile().encodingStep());
  return true;
}

bool TokenTable::decodeRenewal(const std::string& encodedRenewal, std::string& tokenId,
                               std::int64_t& issuedAt) const {
  std::string renewal;
  if (!decodeReply(encodedRenewal, profile().encodingOffset(), profile().encodingStep(),
                   renewal)) {
    return false;
  }
  std::istringstream in(renewal);
  const auto nextField = [&in] {
    std::string field;
    std::getline(in, field, protocolSeparator);
    return field;
  };
  if (nextField() != profile().renewalTag()) return false;
  tokenId = nextField();
  if (tokenId.empty()) return false;
  if (nextField() != serverVersion) return false;
  const std::string serverId = nextField();
  if (serverId != serverId_ && !ledger_->acceptsGrantsOf(serverId)) return false;

  // The grant time: leading blanks and one sign allowed, the number ends at the first
  // other character. No digits, or a number beyond 64 bits, throws and the request is
  // dropped.
  issuedAt = 0;
  if (in.peek() != std::istream::traits_type::eof()) issuedAt = std::stoll(nextField());
  return true;
}

bool TokenTable::renewLease(const std::string& encodedRenewal) {
  std::string tokenId;
  std::int64_t issuedAt = 0;
  const bool renewed =
      decodeRenewal(encodedRenewal, tokenId, issuedAt) &&
      ledger_->renew(tokenId, issuedAt, platform::currentTime() + profile().renewalSeconds());
  platform::MutexLock hold(mutex_);
  ++(renewed ? counters_.renewalsMatched : counters_.renewalsUnmatched);
  return renewed;
}

bool TokenTable::returnLease(const std::string& encodedRenewal) {
  std::string tokenId;
  std::int64_t issuedAt = 0;
  return decodeRenewal(encodedRenewal, tokenId, issuedAt) && ledger_->giveBack(tokenId, issuedAt);
}

int TokenTable::purgeExpired() { return ledger_->purgeExpired(); }

std::size_t TokenTable::release(const std::string& tokenIdText) {
  // Identifiers are kept cut to their first bytes, and every text with the same first
  // bytes is the same identifier; the operator may type the one the client uses.
  return ledger_->release(tokenIdText.substr(0, maxTokenIdLength));
}

bool TokenTable::saveState() {
  return changeSettings([](Data&) {});
}

bool TokenTable::changeSettings(const std::function<void(Data&)>& change) {
  return ledger_->changeSettings(change);
}

GrantTerms TokenTable::grantTerms() const { return ledger_->grantTerms(); }

void TokenTable::applyPolicy(std::shared_ptr<const policy::SeatRules> rules) {
  ledger_->applyPolicy(std::move(rules));
}

PolicyInForce TokenTable::policyInForce() { return ledger_->policyInForce(); }

void TokenTable::read(bool purgeFirst, const std::function<void(const LeaseList&)>& reader) {
  ledger_->read(purgeFirst, reader);
}

std::optional<std::int64_t> TokenTable::savingFailedSince() const { return ledger_->savingFailedSince(); }

CommitStatistics TokenTable::statistics() const { return ledger_->statistics(); }

TableCounters TokenTable::counters() const {
  platform::MutexLock hold(mutex_);
  return counters_;
}

void TokenTable::setEvents(LeaseEvents* events) {
  platform::MutexLock hold(mutex_);
  events_ = events;
}

void TokenTable::refusedForVersion(const TokenLease& request) {
  refused(request, Refusal{RefusalReason::appVersion, {}}, request.issuedAt);
}

void TokenTable::granted(const TokenLease& lease, bool replacing) {
  platform::MutexLock hold(mutex_);
  ++counters_.grants;
  if (events_ != nullptr) events_->granted(lease, replacing);
}

void TokenTable::ended(const TokenLease& lease, LeaseEnd how, std::int64_t at) {
  platform::MutexLock hold(mutex_);
  switch (how) {
    case LeaseEnd::returned: ++counters_.returns; break;
    case LeaseEnd::released: ++counters_.releases; break;
    case LeaseEnd::expired: ++counters_.expiries; break;
    case LeaseEnd::replaced: break;
  }
  if (events_ != nullptr) events_->ended(lease, how, at);
}

void TokenTable::refused(const TokenLease& request, const Refusal& refusal, std::int64_t at) {
  platform::MutexLock hold(mutex_);
  if (refusal.reason == RefusalReason::poolFull) ++counters_.refusedPoolFull;
  if (refusal.reason == RefusalReason::policy) {
    ++counters_.refusedByPolicy;
    ++counters_.refusedByRule[refusal.rule];
  }
  if (events_ != nullptr) events_->refused(request, refusal, at);
}

void TokenTable::poolChanged(std::int32_t tokens) {
  platform::MutexLock hold(mutex_);
  if (events_ != nullptr) events_->poolChanged(tokens);
}

}  // namespace vorn
