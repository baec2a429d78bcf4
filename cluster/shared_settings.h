// The settings that every server of a shared pool uses alike: the pool size, the date
// value and the required application version, which grants depend on, and the server
// identifiers whose grants the pool renews besides its own (those of the servers whose
// leases were moved into it), and whether the pool is served at all: a pool that
// `vornctl migrate` is filling or has moved elsewhere is fenced, and its servers answer
// no request of it. Kept in the pool's settings key as JSON. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::cluster {

enum class PoolStatus { serving, migrating, moved };

struct SharedSettings {
  std::int32_t tokenCount = 0;
  std::int64_t dateValue = 0;
  std::string requiredAppVersion;
  std::vector<std::string> acceptedServerIds;
  PoolStatus status = PoolStatus::serving;

  bool operator==(const SharedSettings& other) const;
  bool operator!=(const SharedSettings& other) const { return !(*this == other); }
};

std::string settingsValue(const SharedSettings& settings);
// The settings of a settings value; nothing when the value is not one.
std::optional<SharedSettings> settingsOfValue(const std::string& value);

}  // namespace vorn::cluster
