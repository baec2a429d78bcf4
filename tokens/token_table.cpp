#include "tokens/token_table.h"

#include <algorithm>
#include <sstream>

#include "platform/clock.h"
#include "platform/network.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace vorn {

TokenTable::TokenTable(Data& data, std::vector<TokenLease> stored)
    : data_(data),
      serverId_(serverIdentifierFor(platform::hostName(), data.storeName)),
      leases_(std::move(stored)) {}

bool TokenTable::acquireToken(const TokenLease& lease, std::string& grant) {
  grant.clear();
  platform::MutexLock hold(mutex_);
  purgeLocked();

  // A client asking again under its identifier gets a fresh lease in place of the old.
  const auto sameId = [&](const TokenLease& held) { return held.tokenId == lease.tokenId; };
  const auto kept = std::remove_if(leases_.begin(), leases_.end(), sameId);
  const bool removedEarlier = kept != leases_.end();
  leases_.erase(kept, leases_.end());

  if (static_cast<std::int64_t>(leases_.size()) >= data_.tokenCount) {
    if (removedEarlier) saveLocked();
    return false;
  }
  leases_.push_back(lease);
  saveLocked();

  grant = encodeReply(grantText(lease, serverId_), profile().encodingOffset(),
                      profile().encodingStep());
  return true;
}

bool TokenTable::renewLease(const std::string& encodedRenewal) {
  platform::MutexLock hold(mutex_);
  purgeLocked();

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
  const std::string tokenId = nextField();
  if (tokenId.empty()) return false;
  if (nextField() != serverVersion) return false;
  if (nextField() != serverId_) return false;

  // The grant time: leading blanks and one sign allowed, the number ends at the first
  // other character. No digits, or a number beyond 64 bits, throws and the request is
  // dropped.
  std::int64_t issuedAt = 0;
  if (in.peek() != std::istream::traits_type::eof()) issuedAt = std::stoll(nextField());

  for (TokenLease& held : leases_) {
    if (held.tokenId == tokenId && held.issuedAt == issuedAt) {
      held.expiresAt = platform::currentTime() + profile().renewalSeconds();
      saveLocked();
      return true;
    }
  }
  return false;
}

int TokenTable::purgeExpired() {
  platform::MutexLock hold(mutex_);
  return purgeLocked();
}

std::size_t TokenTable::release(const std::string& tokenIdText) {
  // Identifiers are kept cut to their first bytes, and every text with the same first
  // bytes is the same identifier; the operator may type the one the client uses.
  const std::string tokenId = tokenIdText.substr(0, maxTokenIdLength);
  platform::MutexLock hold(mutex_);
  const auto held = [&](const TokenLease& lease) { return lease.tokenId == tokenId; };
  const auto kept = std::remove_if(leases_.begin(), leases_.end(), held);
  const auto released = static_cast<std::size_t>(leases_.end() - kept);
  leases_.erase(kept, leases_.end());
  return released;
}

bool TokenTable::saveState() {
  platform::MutexLock hold(mutex_);
  return saveLocked();
}

void TokenTable::read(bool purgeFirst,
                      const std::function<void(const std::vector<TokenLease>&)>& reader) {
  platform::MutexLock hold(mutex_);
  if (purgeFirst) purgeLocked();
  reader(leases_);
}

int TokenTable::purgeLocked() {
  // The clock is read for every lease examined, as a long walk may cross a second.
  leases_.erase(std::remove_if(leases_.begin(), leases_.end(),
                               [](const TokenLease& lease) {
                                 return lease.isExpiredAt(platform::currentTime());
                               }),
                leases_.end());
  return static_cast<int>(leases_.size());
}

bool TokenTable::saveLocked() { return data_.saveState(leases_); }

}  // namespace vorn
