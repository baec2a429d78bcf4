// UTF-8 as the system reads it from outside: well-formed sequences only. Pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

// The length of the well-formed UTF-8 sequence that starts `text` (not empty), or 0
// when none starts there (a stray continuation byte, a cut sequence, an overlong form,
// a surrogate, beyond U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text);

}  // namespace vorn
