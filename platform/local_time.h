// The local time of a moment, through the re-entrant conversion of each C library:
// std::localtime shares one result object between threads and, with glibc, reads the
// time zone file again on every call (some 2 us, which a status page of 10,000 leases
// would feel). Thread-safe.
#pragma once

#include <ctime>

namespace platform {

// Fills `local` with the local time of `time`. Returns false when the C library cannot
// convert it.
bool toLocalTime(std::time_t time, std::tm& local);

}  // namespace platform
