// Fills a fenced pool (its settings' state "migrating": no server serves it) with a
// given set of leases, for vornctl migrate and for the upgrade from the earlier layout.
// The pool ends up holding exactly those leases, one slot and one id key each: a lease
// already there as given keeps its slot, any other lease of the pool goes, and the
// missing ones take the lowest free slots in the order given.
//
// The work is cut into transactions of at most maxFillOperations operations and as many
// guards, whatever the number of leases (etcd refuses a transaction of more than its
// --max-txn-ops, 128 by default). Each is guarded on the settings key being still at the
// revision the caller fenced it at, so nothing is written into a pool that someone else
// has taken over or unfenced meanwhile, and on every key it touches being as read, so
// two fillers never overwrite each other. A fill that breaks off (a crash, an outage)
// leaves some batches made; filling again with the same leases finishes the job.
//
// Threads: none of its own; the calls may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/pool_layout.h"
#include "cluster/shared_settings.h"
#include "state/token_lease.h"

namespace vorn::cluster {

inline constexpr std::size_t maxFillOperations = 100;

// A pool's settings and leases as read at one revision.
struct PoolContents {
  std::int64_t revision = 0;
  std::optional<SharedSettings> settings;  // nothing when absent or not readable
  bool hasSettingsKey = false;
  std::int64_t settingsModRevision = 0;    // 0 when absent
  struct Entry {
    std::optional<PoolEntry> entry;        // nothing when the value is not one
    std::int64_t modRevision = 0;
  };
  std::map<std::string, Entry> entries;    // by id key
  std::map<std::int64_t, KeyValue> slots;  // by slot number

  // The leases that have not run out at `now`, and the writers of their entries.
  std::vector<PoolEntry> liveEntries(std::int64_t now) const;
};

// Reads the whole pool in pages at one revision. Throws StoreUnreachable, StoreRefused.
PoolContents readPoolContents(const EtcdClient& client, const PoolLayout& layout);

// Makes the pool hold exactly `leases` (one per identifier; a later one of an
// identifier counts), the new entries written by `writer`, while its settings key stays
// at `settingsModRevision`. Returns false when the settings key moved away from it (the
// pool was unfenced or taken over) or the pool kept changing under the fill; the
// batches made stay made. Throws StoreUnreachable, StoreRefused.
bool fillFencedPool(const EtcdClient& client, const PoolLayout& layout,
                    std::int64_t settingsModRevision, const std::vector<TokenLease>& leases,
                    const std::string& writer);

}  // namespace vorn::cluster
