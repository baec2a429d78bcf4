// The keys of a shared pool in etcd as the benchmark writes them to fill a pool at once,
// in either layout a server may read: the first design's (/vorn/pools/NAME/: a key per
// lease and a pool-wide revision key) and the second's (/vorn/v2/pools/NAME/: a key per
// token slot and a key per identifier). Which one a build uses is read off etcd after
// that build's vornctl has set the pool's size: the layout that holds the settings key.
// Pure functions apart from `layoutOf`.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/etcd_gateway.h"
#include "state/token_lease.h"

namespace bench {

enum class PoolLayout { first, second };

const char* layoutName(PoolLayout layout);
std::string poolPrefix(PoolLayout layout, const std::string& pool);

// The layout whose settings key of `pool` exists, or nothing when neither does.
std::optional<PoolLayout> layoutOf(const EtcdGateway& etcd, const std::string& pool);

// The keys and values that hold `leases` in an empty pool; the second layout puts them
// in slots 0 to size - 1.
std::vector<std::pair<std::string, std::string>> leaseKeys(PoolLayout layout, const std::string& pool,
                                                           const std::vector<vorn::TokenLease>& leases);

}  // namespace bench
