// Where a server keeps its pool: in its own state (the default, for a site with one
// machine) or in a pool shared in etcd with other servers. The choice is kept in the
// settings record as "store" ("local" or "etcd"), "store-endpoints" (the members'
// addresses, comma-separated) and "store-pool" (the pool's name). Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/settings_record.h"

namespace vorn::cluster {

inline constexpr char storeSetting[] = "store";
inline constexpr char storeEndpointsSetting[] = "store-endpoints";
inline constexpr char storePoolSetting[] = "store-pool";

struct SharedStoreChoice {
  std::vector<std::string> endpoints;
  std::string poolName;
};

// The shared pool the settings choose, or nothing for the local state. A choice that
// cannot be read (a hand-edited record) sets `error`.
std::optional<SharedStoreChoice> sharedStoreChoiceOf(const SettingsRecord& settings,
                                                     std::string& error);

// Reads "local", or "etcd ENDPOINTS POOL" as vornctl passes `set store` on. Returns
// false with a reason when it is neither; `choice` is set for etcd.
bool parseStoreValue(const std::string& value, std::optional<SharedStoreChoice>& choice,
                     std::string& error);

}  // namespace vorn::cluster
