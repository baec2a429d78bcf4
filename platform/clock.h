// The one clock of the system: seconds since 1970-01-01 00:00 UTC. Tests can fix it
// to a chosen second and move it. Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

std::int64_t currentTime();

// Makes currentTime() return `seconds` until clearTestClock(); for tests only.
void setTestClock(std::int64_t seconds);
void clearTestClock();

}  // namespace platform
