/*
 * Turns bytes into letter pairs and back by XOR with a key that depends only on position and the
 * two parameters. decodeReply mirrors encodeReply pair by pair, using key index i / 2 because each
 * byte takes two letters, and it rejects the whole input on the first bad pair.
 */
#include "tokens/reply_encoding.h"

namespace vorn {
namespace {

// The key byte for position `index`: (offset + index * step) modulo 256.
unsigned char keyAt(std::size_t index, std::int32_t offset, std::int32_t step) {
  // Reducing index modulo 256 keeps the product inside 64 bits even for step 2147483647, and it
  // leaves the residue modulo 256 unchanged.
  const std::int64_t value = static_cast<std::int64_t>(offset) +
                             static_cast<std::int64_t>(index % 256) * static_cast<std::int64_t>(step);
  // The % of a negative value is negative, so 256 is added before the second %; for example,
  // offset -7 at index 0 gives key 249.
  return static_cast<unsigned char>(((value % 256) + 256) % 256);
}

}  // namespace

std::string encodeReply(const std::string& text, std::int32_t offset, std::int32_t step) {
  std::string encoded;
  encoded.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char mixed = static_cast<unsigned char>(text[i]) ^ keyAt(i, offset, step);
    encoded += static_cast<char>('A' + (mixed >> 4));
    encoded += static_cast<char>('a' + (mixed & 0x0F));
  }
  return encoded;
}

bool decodeReply(const std::string& encoded, std::int32_t offset, std::int32_t step,
                 std::string& text) {
  text.clear();
  if (encoded.size() % 2 != 0) return false;
  text.reserve(encoded.size() / 2);
  for (std::size_t i = 0; i < encoded.size(); i += 2) {
    const char high = encoded[i];
    const char low = encoded[i + 1];
    if (high < 'A' || high > 'P' || low < 'a' || low > 'p') {
      text.clear();
      return false;
    }
    const unsigned char mixed = static_cast<unsigned char>(((high - 'A') << 4) | (low - 'a'));
    text += static_cast<char>(mixed ^ keyAt(i / 2, offset, step));
  }
  return true;
}

}  // namespace vorn
