// The checker of a shared pool's history (history.h): from the operations alone, with
// no knowledge of how the servers work, it proves or refutes the pool's three rules.
//   - Leases within the size: no grant committed while the leases were at or above
//     the pool's size. A read of n leases proves it broken when n exceeds every size
//     that may have been in force from the earliest moment the newest of those leases
//     could have been granted to the end of the read: each lease of the read existed
//     right after that grant committed, when there were at most as many as the size
//     then in force. So a pool made smaller keeps its leases without a finding, and a
//     grant after it was made smaller while the leases were still above it is found.
//   - No acknowledged lease lost: a lease whose grant the client got is in every read
//     that falls inside its life, with the grant time of that grant (a later grant of
//     the identifier may not replace it). Its life ends at the start of its return, or
//     when it may have run out: 2 hours after the grant, or the renewal's length after
//     the last renewal that surely took effect; a renewal without an answer, or one
//     answered when the lease may already have run out, may have shortened it, never
//     lengthened it. Expired leases staying in the pool a while before they are
//     deleted break no rule: the checker asks for presence, never for absence.
//   - One lease per identifier in every read.
// A read, a size change or a grant without an answer may or may not have happened,
// and counts both ways. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "tests/reliability/history.h"

namespace rel::history {

struct LeaseTimes {
  Millis firstLease = 2 * 3600 * 1000;  // a fresh grant's lease
  Millis renewal = 900 * 1000;          // what a renewal extends a lease to
  // The servers keep times in whole seconds of their own clocks: a lease's life is
  // taken this much shorter than the history's times make it.
  Millis margin = 2000;
};

inline constexpr char withinSize[] = "leases within the size";
inline constexpr char noneLost[] = "no acknowledged lease lost";
inline constexpr char onePerIdentifier[] = "one lease per identifier";

struct Finding {
  std::string property;  // one of the three above
  std::string text;      // the operations that show it
};

std::vector<Finding> checkHistory(const std::vector<Operation>& operations,
                                  const LeaseTimes& times);

}  // namespace rel::history
