// The changes vornctl makes to a stored state while no server runs, one per command.
// Each is carried out completely or not at all and never saves: the caller saves once
// afterwards, so the record on disk only ever holds the state before or after a whole
// command.
#pragma once

#include <cstddef>

class Data;

namespace vorn {
class TokenTable;
}

namespace vornctl {

struct Command;

// Applies a set command to `data`, or a release command to `table` (other actions
// change nothing). Returns the number of leases released (0 for the settings).
std::size_t applyChange(Data& data, vorn::TokenTable& table, const Command& command);

}  // namespace vornctl
