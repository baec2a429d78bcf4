// The one-shot upgrade of a pool that the servers of the earlier version kept in etcd
// (legacy_layout.h) into the slot layout (pool_layout.h), leases and all. vornctl
// migrate runs it, and so does a server at its start, so whichever comes first
// converts the pool; for a pool already in the slot layout it costs one read.
//
// Its steps, each safe to break off and to run again (a rerun finishes the job):
//   1. One transaction, guarded on the earlier layout's revision key (which every change
//      of the earlier servers touches) and on the slot layout's settings being absent:
//      the earlier settings are left at a pool of 0, which the earlier servers obey (they
//      lend nothing from then on), the revision key is rewritten so that every change
//      they had planned fails, the slot layout's settings are made with the earlier
//      size, date, application version and accepted server identifiers but the state
//      "migrating" (no new server serves the pool yet), and the earlier layout's upgrade
//      key says "carrying".
//   2. Every lease that has not run out is copied into an id key and a slot (slots 0, 1,
//      ... in grant order; writer "upgrade"), in transactions of at most
//      maxFillOperations (pool_filling.h).
//   3. One transaction, guarded on both keys of step 1: the settings' state becomes
//      "serving" and the upgrade key "done".
// A pool whose upgrade key says "done", or whose slot layout settings exist otherwise
// than as step 1 made them, is not touched.
//
// Threads: none of its own; may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cluster/etcd_client.h"

namespace vorn::cluster {

struct UpgradeResult {
  enum class Outcome {
    notNeeded,   // the pool is not in the earlier layout, or was carried over already
    carried,     // the pool was carried into the slot layout now (or its upgrade finished)
    unfinished,  // the pool changed under the upgrade again and again; `why` says how
  };
  Outcome outcome = Outcome::notNeeded;
  std::size_t leases = 0;  // carried: the leases the pool holds in the slot layout
  std::string why;
};

// Carries the pool `poolName` from the earlier layout into the slot layout when it is
// there; leases that have run out at `now` (seconds since 1970) stay behind. Throws
// StoreUnreachable and StoreRefused (etcd_transport.h); the steps made stay made.
UpgradeResult upgradeEarlierPool(const EtcdClient& client, const std::string& poolName, std::int64_t now);

}  // namespace vorn::cluster
