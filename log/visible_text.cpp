/*
 * Walks the text one well-formed UTF-8 sequence at a time, found with utf8SequenceLength, and
 * appends each sequence either unchanged or as one \xHH escape per byte. visibleText and
 * visibleLines both build on appendVisibleText. visibleLines runs it once per line, so only the
 * "\n" separators stay raw.
 */
#include "log/visible_text.h"

#include <cstddef>

#include "log/utf8.h"

namespace vorn {
namespace {

unsigned char byteAt(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

// Whether the well-formed sequence is a C0 or C1 control, or DEL.
bool isControl(std::string_view sequence) {
  const unsigned char lead = byteAt(sequence, 0);
  // A one-byte sequence is ASCII. A longer one can only be a C1 control when it is C2 followed by
  // 80..9F, which is U+0080..U+009F.
  if (sequence.size() == 1) return lead < 0x20 || lead == 0x7F;
  return lead == 0xC2 && byteAt(sequence, 1) < 0xA0;
}

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Byte 0x1B gives {'\\','x','1','B'}: the high nibble 1, then the low nibble B.
    const char escaped[] = {'\\', 'x', hexDigits[byte >> 4], hexDigits[byte & 0x0F]};
    out.append(escaped, sizeof escaped);
  }
}

}  // namespace

void appendVisibleText(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8SequenceLength(text.substr(at));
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
  // A text ending in "\n" leaves an empty last line, so the call after the loop adds nothing:
  // "a\n" gives "a\n".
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
