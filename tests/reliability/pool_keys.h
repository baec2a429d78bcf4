// What a read of a shared pool's keys in etcd says about the pool: its size and its
// leases. The one place of the history test that knows how a pool is laid out in etcd
// (docs/cluster.md), so that a change of the layout is a change here alone.
// Pure functions; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/history.h"

namespace rel::history {

// The prefix under which pool `pool` keeps its keys.
std::string poolPrefix(const std::string& pool);

struct PoolKeys {
  long size = -1;                 // from the settings; -1 when there are none
  std::vector<ReadLease> leases;  // one per slot held, and one per lease in no slot
};

// The pool in `keys` (key, value; every key under poolPrefix, keys as etcd sends them).
// A slot names its lease by the identifier in hexadecimal, and the lease itself is a
// JSON value under ids/ with the lease's text; a slot whose lease is missing, or a
// lease in no slot, still counts as a lease, so that a read never shows fewer leases
// than the pool holds.
PoolKeys poolOfKeys(const std::string& prefix,
                    const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace rel::history
