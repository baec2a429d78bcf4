// What every fuzz target needs before its first input: the profile filled as the
// program fills it, a fixed clock so that one input always takes the same path, a
// silent log (the console would cost more than the code under test), and a record
// store in memory, so that the record saves the token operations make after every
// change cost no disk writes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/fault_store.h"

namespace fuzzing {

// The second the clock stands at for every input.
inline constexpr std::int64_t fixedNow = 1797109200;

// Prepares the process once; later calls do nothing. Returns the process's record
// store.
FaultStore& prepareProcess();

// Ends the run with a crash report: for properties that are not memory errors.
[[noreturn]] void fail(const char* what, const std::string& detail);

}  // namespace fuzzing
