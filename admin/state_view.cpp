/*
 * Builds the administrator's JSON view of the server state. settingsView covers the settings and
 * addLeases appends the lease array and its count, so a caller can copy the leases under the
 * table's lock and build the rest afterwards. stateView does both halves in one call. jsonLine
 * serialises any reply as a single line.
 */
#include "admin/state_view.h"

#include <algorithm>

#include "state/data.h"

namespace vorn {

namespace {

// A template so that one body serves both a LeaseList and a copied vector of leases.
template <typename Leases>
void addLeaseArray(nlohmann::json& view, const Leases& leases, std::int64_t now) {
  nlohmann::json array = nlohmann::json::array();
  for (const TokenLease& lease : leases) {
    array.push_back({{"token", lease.tokenId},
                     {"login", lease.login},
                     {"computer", lease.computer},
                     {"appVersion", lease.appVersion},
                     {"ip", lease.ip},
                     {"issuedAt", lease.issuedAt},
                     {"expiresAt", lease.expiresAt},
                     {"secondsLeft", std::max<std::int64_t>(lease.expiresAt - now, 0)}});
  }
  view["inUse"] = leases.size();
  view["leases"] = std::move(array);
}

}  // namespace

nlohmann::json settingsView(const Data& data) {
  nlohmann::json settings = nlohmann::json::object();
  // Every name in the settings record is copied as it stands, including ones this code does not
  // know.
  for (const auto& [name, value] : data.settings.values()) settings[name] = value;
  return {{"pool", data.tokenCount},
          {"dateValue", data.dateValue},
          {"requiredAppVersion", data.requiredAppVersion},
          {"port", data.port},
          {"address", data.listenAddress},
          {"settings", settings},
          {"settingsNewerVersion", data.settings.newerVersion()}};
}

void addLeases(nlohmann::json& view, const std::vector<TokenLease>& leases, std::int64_t now) {
  addLeaseArray(view, leases, now);
}

nlohmann::json stateView(const Data& data, const LeaseList& leases, std::int64_t now) {
  nlohmann::json view = settingsView(data);
  addLeaseArray(view, leases, now);
  return view;
}

std::string jsonLine(const nlohmann::json& value) {
  // Indent -1 keeps the output on one line, ensure_ascii false keeps UTF-8 as is, and replace
  // swaps invalid bytes for U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorn
