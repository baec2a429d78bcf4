/*
 * Checks a parsed policy's reservations against a pool size. The total from reservedTokens decides
 * whether there is any fault; only then does a walk over the RESERVE rules find where to place the
 * one error.
 */
#include "policy/pool_check.h"

#include <string>

namespace vorn::policy {

std::vector<PolicyError> checkAgainstPool(const Policy& policy, std::int64_t poolSize) {
  const std::uint64_t reserved = policy.reservedTokens();
  // A negative pool size is taken as a pool of 0.
  const std::uint64_t pool = poolSize < 0 ? 0 : static_cast<std::uint64_t>(poolSize);
  if (reserved <= pool) return {};
  std::uint64_t sum = 0;
  for (const Rule& rule : policy.rules) {
    if (rule.kind != RuleKind::reserve) continue;
    sum += rule.count;
    // Running sums are taken in rule order, so the error goes to the first RESERVE whose count
    // passes the pool. With counts 10, 16 and 4 against a pool of 25, the sums are 10 and then 26,
    // so the error lands on the second rule.
    if (sum > pool) {
      return {PolicyError{rule.line, rule.column,
                          "reservations add up to " + std::to_string(reserved) +
                              ", more than the pool of " + std::to_string(pool) + " tokens"}};
    }
  }
  return {};
}

}  // namespace vorn::policy
