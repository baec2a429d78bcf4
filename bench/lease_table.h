// Prepares the token table for a measurement: a table of a chosen size, filled with
// leases as real clients would leave them, and the encoded renewal texts that those
// clients would send back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Data;

namespace bench {

// Replaces the table with `count` leases (identifiers from bench_ids.h), all granted
// at `issuedAt` and valid for the profile's first-lease hours. Takes data.lock; does
// not save.
void fillLeases(Data& data, std::uint32_t count, std::int64_t issuedAt);

// The encoded renewal text of every lease in the table, in table order, exactly as a
// client builds it from its grant.
std::vector<std::string> encodedRenewals(Data& data);

}  // namespace bench
