// Prepares the token table for a measurement: a table of a chosen size, filled with
// leases as real clients would leave them, and the encoded renewal texts that those
// clients would send back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/token_lease.h"

namespace bench {

// `count` leases (identifiers from bench_ids.h), all granted at `issuedAt` for the day
// of `dateValue` and valid for the profile's first-lease hours.
std::vector<vorn::TokenLease> benchLeases(std::uint32_t count, std::int64_t issuedAt,
                                    std::int64_t dateValue = 0);

// The encoded renewal text of every lease of `leases`, in their order, exactly as a
// client builds it from its grant from the server of `serverIdentifier`.
std::vector<std::string> encodedRenewals(const std::vector<vorn::TokenLease>& leases,
                                         const std::string& serverIdentifier);

}  // namespace bench
