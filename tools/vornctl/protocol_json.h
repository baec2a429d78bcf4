// The constants a client writer needs, as one JSON object: the request words and
// paths, the tags and version of the texts, the token type, the lease lengths and the
// reply encoding parameters. Every value is read from the profile, the fixed texts and
// the protocol words at the moment of the call, so the object always matches the
// server of the same build. The profile must be filled (initProfile).
#pragma once

#include <string>

namespace vornctl {

// The object, indented, with its keys in a fixed order, ending in a newline.
std::string protocolJson();

}  // namespace vornctl
