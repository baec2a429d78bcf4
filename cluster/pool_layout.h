// How one shared pool lies in etcd. Every key of a pool begins with
// "/vorn/v2/pools/<pool name>/":
//   settings             the pool's settings (shared_settings.h), as JSON
//   slots/<n>            token slot n (10 decimal digits) is taken; the value is the
//                        identifier (in hex) of the lease that holds it
//   ids/<id>             the lease of one token identifier (<id> in hex, so any byte may
//                        be in it), as JSON: the record's lease text, its slot, and which
//                        write of which server made it (an idempotence key)
//   servers/<instance>   one running server's heartbeat (clock, skew), short-lived
//   receipts/<instance>/<n>  proof that a server's n-th ending of a lease committed,
//                        short-lived
//   policy               the seat policy's generation, as JSON; absent: never one
//   policy-text          the seat policy's text with its generation, as JSON
//   seats/<seat>         a seat of the policy is taken (pool_seats.h); the value is the
//                        identifier (in hex) of the lease that holds it
// A lease holds exactly one slot and its identifier exactly one key, so no key is
// touched by every change: the pool's rule (fewer leases than tokens before each grant,
// one lease per identifier) is kept by guards on the few keys a change involves
// (docs/cluster.md); so are the seat policy's rules, by the seats a lease holds. Pure
// functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/token_lease.h"

namespace vorn::cluster {

// Whether `name` may name a pool: 1 to 64 letters, digits, "-", "_" and ".".
bool isPoolNameValid(const std::string& name);

std::string hexOfTokenId(const std::string& tokenId);
// The identifier of a hex text; nothing when it is not an even number of hex digits.
std::optional<std::string> tokenIdOfHex(const std::string& hex);

// The most slots a pool may have: a pool size never exceeds it.
inline constexpr std::int64_t maxSlots = 9999999999;

class PoolLayout {
 public:
  explicit PoolLayout(const std::string& poolName);

  const std::string& prefix() const { return prefix_; }
  std::string settingsKey() const { return prefix_ + "settings"; }
  std::string slotKey(std::int64_t slot) const;
  // The end of the slot keys' range: [slotKey(n), slotsEnd()) are the slots from n up.
  std::string slotsEnd() const;
  std::string slotsPrefix() const { return prefix_ + "slots/"; }
  std::string idKey(const std::string& tokenId) const { return idsPrefix() + hexOfTokenId(tokenId); }
  std::string idsPrefix() const { return prefix_ + "ids/"; }
  std::string serverKey(const std::string& instance) const { return serversPrefix() + instance; }
  std::string serversPrefix() const { return prefix_ + "servers/"; }
  std::string receiptKey(const std::string& instance, std::uint64_t number) const;
  std::string policyKey() const { return prefix_ + "policy"; }
  std::string policyTextKey() const { return prefix_ + "policy-text"; }
  std::string seatsPrefix() const { return prefix_ + "seats/"; }
  std::string seatKey(const std::string& seat) const { return seatsPrefix() + seat; }

  // The slot of a slot key, or nothing for another key.
  std::optional<std::int64_t> slotOfKey(const std::string& key) const;
  // The token identifier of an id key, or nothing for another key.
  std::optional<std::string> tokenIdOfKey(const std::string& key) const;

 private:
  std::string prefix_;
};

// What an id key holds.
struct PoolEntry {
  TokenLease lease;
  std::int64_t slot = 0;
  std::string writer;  // "<server instance>:<write number>" of the write that made it
  // The seats of the seat policy the lease holds (pool_seats.h), deleted with it.
  std::vector<std::string> seats;
};

std::string entryValue(const PoolEntry& entry);
// The entry of an id key's value; nothing when the value is not one.
std::optional<PoolEntry> entryOfValue(const std::string& value);

// What the policy keys hold: the generation alone, and the text with its generation.
// A policy is stored in both at once; each server judges by it once it has both.
std::string policyValue(std::int64_t generation);
std::optional<std::int64_t> policyGenerationOfValue(const std::string& value);
std::string policyTextValue(std::int64_t generation, const std::string& text);
struct PolicyText {
  std::int64_t generation = 0;
  std::string text;
};
std::optional<PolicyText> policyTextOfValue(const std::string& value);

// A lease in the record's lease text, as the older layout kept it.
std::string leaseValue(const TokenLease& lease);
// The lease of a lease value; nothing when the value is not one.
std::optional<TokenLease> leaseOfValue(const std::string& value);

}  // namespace vorn::cluster
