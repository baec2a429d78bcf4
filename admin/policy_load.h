// Loading a seat policy into the running server, for the administrator's channel: the
// text is checked as `vornctl policy check` checks a file (every fault, with its line and
// column, and its reservations against the pool in force), then stored durably beside
// the settings, then judges the next grant. A text with a fault, or one that cannot be
// stored, changes nothing, and the answer says why:
//   {"ok": true, "pool": 10}   the pool it was checked against
//   {"ok": false, "error": "...", "faults": [{"line": 3, "column": 1, "message": "..."}]}
// The channel answers one request at a time, so no pool change comes between the check
// and the policy taking effect.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "admin/admin_requests.h"

namespace vorn {

nlohmann::json loadPolicy(AdminContext& context, const std::string& text, const std::string& peer);

}  // namespace vorn
