// The two operations that change the token table: the grant, which lends a token, and
// the renewal, which keeps a lent token alive. Each holds the table's lock from its
// purge of expired leases to the record save that follows its change.
#include <algorithm>
#include <sstream>
#include <string>

#include "app/fixed_texts.h"
#include "platform/clock.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"

bool Data::acquireToken(const TokenLease& lease, std::string& grant) {
  grant.clear();
  std::lock_guard<std::recursive_mutex> guard(lock);
  purgeExpired();

  // A client asking again under its identifier gets a fresh lease in place of the old.
  const auto sameId = [&](const TokenLease& held) { return held.tokenId == lease.tokenId; };
  const auto kept = std::remove_if(leases.begin(), leases.end(), sameId);
  const bool removedEarlier = kept != leases.end();
  leases.erase(kept, leases.end());

  if (static_cast<std::int64_t>(leases.size()) >= tokenCount) {
    if (removedEarlier) saveState();
    return false;
  }
  leases.push_back(lease);
  saveState();

  grant = vorn::encodeReply(vorn::grantText(lease, serverIdentifier()),
                            profile().encodingOffset(), profile().encodingStep());
  return true;
}

bool Data::renewLease(const std::string& encodedRenewal) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  purgeExpired();

  std::string renewal;
  if (!vorn::decodeReply(encodedRenewal, profile().encodingOffset(), profile().encodingStep(),
                         renewal)) {
    return false;
  }
  std::istringstream in(renewal);
  const auto nextField = [&in] {
    std::string field;
    std::getline(in, field, vorn::protocolSeparator);
    return field;
  };
  if (nextField() != profile().renewalTag()) return false;
  const std::string tokenId = nextField();
  if (tokenId.empty()) return false;
  if (nextField() != serverVersion) return false;
  if (nextField() != serverIdentifier()) return false;

  // The grant time: leading blanks and one sign allowed, the number ends at the first
  // other character. No digits, or a number beyond 64 bits, throws and the request is
  // dropped.
  std::int64_t issuedAt = 0;
  if (in.peek() != std::istream::traits_type::eof()) issuedAt = std::stoll(nextField());

  for (TokenLease& held : leases) {
    if (held.tokenId == tokenId && held.issuedAt == issuedAt) {
      held.expiresAt = platform::currentTime() + profile().renewalSeconds();
      saveState();
      return true;
    }
  }
  return false;
}
