// The server's state as the administrator sees it, as one JSON object: the settings, the
// pool and every lease with its holder and the seconds it has left. The running server
// sends it over the administrator's channel; vornctl builds the same object from the
// record when no server runs, so both ways print alike.
//
//   {"pool": 10, "inUse": 2, "dateValue": 1798675200, "requiredAppVersion": "6.0",
//    "port": 8080, "address": "any", "settings": {"metrics-listen": "..."},
//    "leases": [{"token": "A1B2C3D4", "login": "ann", "computer": "PC7",
//                "appVersion": "6.0", "ip": "10.0.0.7", "issuedAt": 1797109200,
//                "expiresAt": 1797110100, "secondsLeft": 873}, ...]}
//
// Times are seconds since 1970 UTC; secondsLeft is 0 for a lease that has run out (a
// server drops it when it next looks). Texts are the clients' own bytes.
// Pure; the caller holds the table still while it runs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "state/lease_list.h"

class Data;

namespace vorn {

nlohmann::json stateView(const Data& data, const LeaseList& leases, std::int64_t now);

// The two halves of the view, for a caller that copies the leases while the table is
// held and builds the larger half after letting it go: the settings (every member but
// "leases" and "inUse"), and those two.
nlohmann::json settingsView(const Data& data);
void addLeases(nlohmann::json& view, const std::vector<TokenLease>& leases, std::int64_t now);

// `value` as one line of JSON. Bytes that are not UTF-8 (a client's text may hold
// anything) become U+FFFD, so that a reply is always valid JSON.
std::string jsonLine(const nlohmann::json& value);

}  // namespace vorn
