// The seat policy the benchmarks measure grants under: a large site's, made up, that
// the benchmark's own clients (bench_ids.h) fall under, so that its rules really apply
// to every grant and are counted, while none of them refuses one.
//
// 1,000 rules and groups of 10,000 names: the logins of leases 0 to 49,999 in five
// GROUPs (dept0 to dept4), the computers of leases 50,000 to 99,999 in five HOST_GROUPs
// (lab0 to lab4), each with a reservation, a total and counts by login and by computer;
// eleven ADDRESS_GROUPs (127.0.0.0/8 and ::1, which every benchmark client is in, and
// ten offices of ranges and single addresses), INCLUDEd; counts by login and by
// computer for everyone; and the rest one-name rules, MAX of a client's login or
// computer and EXCLUDE of names that are no client's. Ten groups of 10,000 names of
// both kinds would not fit: the names alone would take 1.8 MB, past the largest
// policy (policy::maxPolicyBytes, 1 MiB); this one takes about 0.93 MB.
#pragma once

#include <string>

namespace bench {

inline constexpr unsigned benchPolicyRules = 1000;

// The policy's text; always the same.
std::string benchPolicy();

}  // namespace bench
