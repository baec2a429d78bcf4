// What every fuzz target needs before its first input: the profile filled as the
// program fills it, a fixed clock so that one input always takes the same path, a
// silent log (the console would cost more than the code under test), and a state
// directory of its own on a memory file system, so that the record saves the token
// operations make after every change cost no disk writes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzing {

// The second the clock stands at for every input.
inline constexpr std::int64_t fixedNow = 1797109200;

// Prepares the process once; later calls do nothing. Returns the state directory,
// which STATE_DIRECTORY names from then on and which is removed when the process ends.
const std::string& prepareProcess();

// Writes `bytes` as the whole record `name` in the state directory.
void writeRecordFile(const std::string& name, const std::string& bytes);

// Ends the run with a crash report: for properties that are not memory errors.
[[noreturn]] void fail(const char* what, const std::string& detail);

}  // namespace fuzzing
