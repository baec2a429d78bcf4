#include "tokens/token_table.h"

#include <sstream>

#include "platform/clock.h"
#include "platform/network.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

namespace vorn {

TokenTable::TokenTable(Data& data, LeaseList stored)
    : data_(data),
      serverId_(serverIdentifierFor(platform::hostName(), data.storeName)),
      leases_(std::move(stored)) {}

bool TokenTable::acquireToken(const TokenLease& lease, std::string& grant) {
  grant.clear();
  platform::MutexLock hold(mutex_);
  purgeLocked();

  // A client asking again under its identifier gets a fresh lease in place of the old.
  const bool removedEarlier = leases_.removeId(lease.tokenId) > 0;

  if (static_cast<std::int64_t>(leases_.size()) >= data_.tokenCount) {
    if (removedEarlier) saveLocked();
    return false;
  }
  leases_.append(lease);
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

  if (!leases_.renew(tokenId, issuedAt, platform::currentTime() + profile().renewalSeconds())) {
    return false;
  }
  saveLocked();
  return true;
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
  return leases_.removeId(tokenId);
}

bool TokenTable::saveState() {
  platform::MutexLock hold(mutex_);
  return saveLocked();
}

void TokenTable::read(bool purgeFirst,
                      const std::function<void(const LeaseList&)>& reader) {
  platform::MutexLock hold(mutex_);
  if (purgeFirst) purgeLocked();
  reader(leases_);
}

int TokenTable::purgeLocked() {
  // The clock is read for every lease examined, as a long walk may cross a second.
  return static_cast<int>(leases_.purgeExpired(platform::currentTime));
}

bool TokenTable::saveLocked() { return data_.saveState(leases_); }

}  // namespace vorn
