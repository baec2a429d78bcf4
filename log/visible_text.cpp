#include "log/visible_text.h"

#include <cstddef>

namespace vorn {
namespace {

unsigned char byteAt(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

// The length of the well-formed UTF-8 sequence that starts `text` (not empty), or 0
// when its first byte starts none. The ranges are those of the Unicode standard's
// table of well-formed byte sequences: the second byte's range is narrower after E0
// (no overlong forms), ED (no surrogates), F0 (no overlong forms) and F4 (nothing
// beyond U+10FFFF); C0, C1 and F5..FF never start a sequence.
std::size_t sequenceLength(std::string_view text) {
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

// Whether the well-formed sequence is a C0 or C1 control, or DEL.
bool isControl(std::string_view sequence) {
  const unsigned char lead = byteAt(sequence, 0);
  if (sequence.size() == 1) return lead < 0x20 || lead == 0x7F;
  return lead == 0xC2 && byteAt(sequence, 1) < 0xA0;
}

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const char escaped[] = {'\\', 'x', hexDigits[byte >> 4], hexDigits[byte & 0x0F]};
    out.append(escaped, sizeof escaped);
  }
}

}  // namespace

void appendVisibleText(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = sequenceLength(text.substr(at));
    if (length == 0) {
      // Only this byte is shown escaped: what follows it may be text again.
      appendEscaped(out, text.substr(at, 1));
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    if (isControl(sequence)) {
      appendEscaped(out, sequence);
    } else {
      out.append(sequence);
    }
    at += length;
  }
}

std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendVisibleText(out, text);
  return out;
}

std::string visibleLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t lineStart = 0;
  for (std::size_t lineEnd = text.find('\n'); lineEnd != std::string_view::npos;
       lineEnd = text.find('\n', lineStart)) {
    appendVisibleText(out, text.substr(lineStart, lineEnd - lineStart));
    out += '\n';
    lineStart = lineEnd + 1;
  }
  appendVisibleText(out, text.substr(lineStart));
  return out;
}

}  // namespace vorn
