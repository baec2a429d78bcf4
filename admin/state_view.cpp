#include "admin/state_view.h"

#include <algorithm>

#include "state/data.h"

namespace vorn {

nlohmann::json stateView(const Data& data, const LeaseList& leases, std::int64_t now) {
  nlohmann::json leaseArray = nlohmann::json::array();
  for (const TokenLease& lease : leases) {
    leaseArray.push_back({{"token", lease.tokenId},
                          {"login", lease.login},
                          {"computer", lease.computer},
                          {"appVersion", lease.appVersion},
                          {"ip", lease.ip},
                          {"issuedAt", lease.issuedAt},
                          {"expiresAt", lease.expiresAt},
                          {"secondsLeft", std::max<std::int64_t>(lease.expiresAt - now, 0)}});
  }
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [name, value] : data.settings.values()) settings[name] = value;
  return {{"pool", data.tokenCount},
          {"inUse", leases.size()},
          {"dateValue", data.dateValue},
          {"requiredAppVersion", data.requiredAppVersion},
          {"port", data.port},
          {"address", data.listenAddress},
          {"settings", settings},
          {"settingsNewerVersion", data.settings.newerVersion()},
          {"leases", leaseArray}};
}

std::string jsonLine(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorn
