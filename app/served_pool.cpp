/*
 * Picks the pool to serve from the shared-store choice read from the settings. With no choice, the
 * token table takes only the leases the state loaded. With one, it connects to etcd, carries any
 * earlier-layout pool forward, loads it, and builds the table over both.
 */
#include "app/served_pool.h"

#include "cluster/pool_upgrade.h"
#include "cluster/store_choice.h"
#include "log/log.h"
#include "platform/clock.h"
#include "state/data.h"

namespace vorn {

ServedPool::ServedPool(Data& data) {
  std::string error;
  const std::optional<cluster::SharedStoreChoice> choice =
      cluster::sharedStoreChoiceOf(data, error);
  // An error reading the choice throws even when a choice came back, before anything is connected.
  if (!error.empty()) throw cluster::StoreUnreachable(error);
  if (!choice) {
    table_ = std::make_unique<TokenTable>(data, data.takeLoadedLeases());
    return;
  }
  shared_ = std::make_unique<cluster::SharedPool>(choice->connection, choice->poolName);
  // The first server of this version to start carries a pool that the earlier version
  // kept into the slot layout (vornctl migrate does it too).
  const cluster::UpgradeResult upgrade =
      cluster::upgradeEarlierPool(shared_->client(), choice->poolName, platform::currentTime());
  // An unfinished upgrade stops the start rather than serving a half-carried pool.
  if (upgrade.outcome == cluster::UpgradeResult::Outcome::unfinished) {
    throw cluster::StoreUnreachable("the pool could not be carried into the new layout: " + upgrade.why);
  }
  if (upgrade.outcome == cluster::UpgradeResult::Outcome::carried) {
    sharedLog.warn("Carried %zu leases of the pool %s into the new layout; the servers of the "
                   "earlier version lend nothing from it now.",
                   upgrade.leases, choice->poolName.c_str());
  }
  shared_->load();
  table_ = std::make_unique<TokenTable>(data, data.takeLoadedLeases(), *shared_);
  sharedLog.info("Serving the shared pool %s in etcd (%zu leases).", choice->poolName.c_str(),
                 shared_->leaseCount());
}

}  // namespace vorn
