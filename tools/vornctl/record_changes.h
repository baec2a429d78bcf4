// The changes vornctl makes to the state in memory, one per command. Each is carried
// out completely or not at all and never saves: the caller saves once afterwards, so
// the record on disk only ever holds the state before or after a whole command.
#pragma once

#include <cstddef>

class Data;

namespace vornctl {

struct Command;

// Applies a setPool, setDate, setAppVersion or release command to `data` (other
// actions change nothing). Returns the number of leases released (0 for the settings).
std::size_t applyChange(Data& data, const Command& command);

}  // namespace vornctl
