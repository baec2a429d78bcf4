// The readable form of the state record that `vornctl show` prints: where the record
// lives, the settings, the pool size, every lease, and the settings of the settings
// record, one fact per line as "Label: value". Texts that came from clients are shown byte for byte, except control
// characters, which appear as \xNN so that no client can forge lines or drive the
// operator's terminal.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "state/lease_list.h"

class Data;

namespace vornctl {

// Writes the view of `data` and its token table's `leases`.
void writeRecordView(std::ostream& out, const Data& data, const vorn::LeaseList& leases);

// `text` with every control character (below 0x20, and 0x7F) as \xNN.
std::string displayable(const std::string& text);

}  // namespace vornctl
