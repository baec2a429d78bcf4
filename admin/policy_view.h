// The seat policy in force as the administrator sees it, as one JSON object: its text,
// and each rule with the tokens it holds now. The running server sends it over the
// administrator's channel; vornctl builds the same object from the stored state when
// no server runs, so both ways print alike.
//
//   {"text": "GROUP design ann bob\nRESERVE 2 GROUP design\n", "groups": 1, "reserved": 2,
//    "pool": 10, "inUse": 4,
//    "rules": [{"line": 2, "rule": "RESERVE 2 GROUP design", "kind": "reserve",
//               "count": 2, "tokens": 1, "honoured": 2}, ...]}
//
// Per rule, "tokens" is what the leases of the clients it applies to hold (for a
// RESERVE, the leases drawing on it); a MAX counted EACH_USER or EACH_HOST adds "each"
// ("user" or "host") and "mostOfOne", the most one login or computer holds; a RESERVE
// adds "honoured", its tokens that the pool can hold, in file order.
// Pure.
#pragma once

#include <nlohmann/json.hpp>

#include "state/ledger.h"

namespace vorn {

nlohmann::json policyView(const PolicyInForce& inForce);

}  // namespace vorn
