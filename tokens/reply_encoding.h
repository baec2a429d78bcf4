// The reply encoding: grant texts leave the server in this form and renewal texts
// come back in it. Each byte becomes two ASCII letters, an upper-case one for the
// high half and a lower-case one for the low half of the byte after it was mixed with
// a key that the two profile parameters drive. The result holds letters only, so it
// can stand in a URL path as it is and never begins with a digit.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

std::string encodeReply(const std::string& text, std::int32_t offset, std::int32_t step);

// Reverses encodeReply. Returns false when `encoded` is not in the encoded form (odd
// length, or a pair that is not an upper-case letter A-P followed by a lower-case
// letter a-p).
bool decodeReply(const std::string& encoded, std::int32_t offset, std::int32_t step,
                 std::string& text);

}  // namespace vorn
