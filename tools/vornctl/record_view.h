// The readable form of the state record that `vornctl show` prints: where the record
// lives, the settings, the pool size and every lease, one fact per line as
// "Label: value". Texts that came from clients are shown byte for byte, except control
// characters, which appear as \xNN so that no client can forge lines or drive the
// operator's terminal.
#pragma once

#include <ostream>
#include <string>

class Data;

namespace vornctl {

// Writes the view of `data`. `location` is where its record lives; `recordFound` says
// whether there was a record, or whether `data` holds the defaults.
void writeRecordView(std::ostream& out, const Data& data, const std::string& location,
                     bool recordFound);

// `text` with every control character (below 0x20, and 0x7F) as \xNN.
std::string displayable(const std::string& text);

}  // namespace vornctl
