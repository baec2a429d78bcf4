// How one shared pool lay in etcd before the slot layout (pool_layout.h); read only to
// carry such a pool into the slot layout, and to fence the servers that still use it.
// Every key of a pool began with "/vorn/pools/<pool name>/":
//   settings          the pool's settings (shared_settings.h), as JSON
//   revision          changed by every change of the pool, so that its revision is the
//                     pool's: a change is made only if it is still the one it was planned on
//   leases/<id>       one lease, in the record's lease text; <id> is the token
//                     identifier written as hexadecimal digits, so any byte may be in it
//   upgrade           written by the upgrade into the slot layout (pool_upgrade.h):
//                     "carrying" while it copies the leases, "done" once the slot layout
//                     serves the pool; the servers of the earlier layout ignore it
// Pure functions.
#pragma once

#include <optional>
#include <string>

#include "cluster/pool_layout.h"
#include "state/token_lease.h"

namespace vorn::cluster {

class LegacyPoolLayout {
 public:
  explicit LegacyPoolLayout(const std::string& poolName);

  const std::string& prefix() const { return prefix_; }
  std::string settingsKey() const { return prefix_ + "settings"; }
  std::string revisionKey() const { return prefix_ + "revision"; }
  std::string upgradeKey() const { return prefix_ + "upgrade"; }
  std::string leaseKey(const std::string& tokenId) const;
  // The token identifier of a lease key of this pool, or nothing for another key.
  std::optional<std::string> tokenIdOfKey(const std::string& key) const;

 private:
  std::string prefix_;
};

}  // namespace vorn::cluster
