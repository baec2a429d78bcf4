#include "log/utf8.h"

namespace vorn {
namespace {

unsigned char byteAt(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

}  // namespace

// The ranges are those of the Unicode standard's table of well-formed byte sequences:
// the second byte's range is narrower after E0 (no overlong forms), ED (no
// surrogates), F0 (no overlong forms) and F4 (nothing beyond U+10FFFF); C0, C1 and
// F5..FF never start a sequence.
std::size_t utf8SequenceLength(std::string_view text) {
  const unsigned char lead = byteAt(text, 0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byteAt(text, 1) < secondLow || byteAt(text, 1) > secondHigh) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byteAt(text, i) < 0x80 || byteAt(text, i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace vorn
