// What a policy asks of the pool it is applied to: its reservations must fit in the
// pool, or some of them could never be honoured. Kept apart from the parser because
// the pool is not in the file: it is the pool in force where the policy is applied.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "policy/policy.h"
#include "policy/policy_error.h"

namespace vorn::policy {

// The faults of `policy` against a pool of `poolSize` tokens: none, or one, placed at
// the RESERVE rule whose count first takes the reservations past the pool.
std::vector<PolicyError> checkAgainstPool(const Policy& policy, std::int64_t poolSize);

}  // namespace vorn::policy
