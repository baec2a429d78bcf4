// Reads a policy's text into a Policy, finding every fault on the way, not only the
// first: each with its line, its column and what was expected there, so that an
// administrator fixes a file in one round.
//
// One rule a line; a group may be named by a rule before or after the line that
// defines it, as the whole file is read before any rule is resolved. Keywords are
// exact (capitals); logins and computer names are kept in ASCII lower case, as
// Windows compares them without regard to case; group names are compared exactly.
// The file may begin with a UTF-8 byte order mark and end its lines with CR LF, as
// Windows editors write them. The empty policy is valid and has no rules.
// Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "policy/policy.h"
#include "policy/policy_error.h"

namespace vorn::policy {

// The largest count a rule may give: the largest pool.
inline constexpr std::uint32_t largestCount = 1000000;
// The longest policy text, in bytes: a hundred thousand names and more, and what one
// request of the administrator's channel carries.
inline constexpr std::size_t maxPolicyBytes = 1024 * 1024;

struct ParsedPolicy {
  Policy policy;                    // complete only when there are no errors
  std::vector<PolicyError> errors;  // in the order of the text
};

ParsedPolicy parsePolicy(std::string_view text);

}  // namespace vorn::policy
