// The seat policy in force (admin/policy_view.h) as vornctl prints it: a summary line,
// then each rule as written, after its line number, with what it holds now:
//
//   Seat policy in force: 1 group, 2 rules; 2 of 10 tokens reserved; 4 leases out.
//   line 2  RESERVE 2 GROUP design: 1 of its 2 tokens in use
//   line 3  MAX 1 EACH_USER: 4 tokens in all; the most one login holds: 1 of 1
//
// Texts from the view are shown as visible text.
// Pure.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

namespace vornctl {

void writePolicyText(std::ostream& out, const nlohmann::json& view);

}  // namespace vornctl
