// How one shared pool lies in etcd. Every key of a pool begins with
// "/vorn/pools/<pool name>/":
//   settings          the pool's settings (shared_settings.h), as JSON
//   revision          changed by every change of the pool, so that its revision is the
//                     pool's: a change is made only if it is still the one it was planned on
//   leases/<id>       one lease, in the record's lease text; <id> is the token
//                     identifier written as hexadecimal digits, so any byte may be in it
// Pure functions.
#pragma once

#include <optional>
#include <string>

#include "state/token_lease.h"

namespace vorn::cluster {

// Whether `name` may name a pool: 1 to 64 letters, digits, "-", "_" and ".".
bool isPoolNameValid(const std::string& name);

class PoolLayout {
 public:
  explicit PoolLayout(const std::string& poolName);

  const std::string& prefix() const { return prefix_; }
  std::string settingsKey() const { return prefix_ + "settings"; }
  std::string revisionKey() const { return prefix_ + "revision"; }
  std::string leaseKey(const std::string& tokenId) const;
  // The token identifier of a lease key of this pool, or nothing for another key.
  std::optional<std::string> tokenIdOfKey(const std::string& key) const;

 private:
  std::string prefix_;
};

std::string leaseValue(const TokenLease& lease);
// The lease of a lease value; nothing when the value is not one.
std::optional<TokenLease> leaseOfValue(const std::string& value);

}  // namespace vorn::cluster
