/*
 * Converts bytes to padded base64 and back. Encoding packs three bytes into a 24-bit number and
 * emits it as four six-bit characters from the alphabet, padding a last group of one or two bytes
 * with '='. Decoding reverses this through sextetOf and returns nothing for a length that is not a
 * multiple of four, a character outside the alphabet, or padding in the wrong place.
 */
#include "cluster/base64.h"

#include <cstdint>

namespace vorn::cluster {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the six-bit value of a base64 character, or -1 for anything else, '=' included, so padding
// is only accepted where the decoder skips it in the last group.
int sextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The loop runs while a whole group of three bytes remains; with 5 bytes it runs once and leaves
  // rest at 2.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One trailing byte 0x4D gives n = 0x4D0000, sextets 19 and 16, and so "TQ==".
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted only in the last group, so an '=' in an earlier group fails in sextetOf.
    const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // A group such as "ab=c", with '=' in the third place but not the fourth, is rejected.
    if (padding == 1 && text[i + 2] == '=') return std::nullopt;
    std::uint32_t n = 0;
    for (int k = 0; k < 4 - padding; ++k) {
      const int sextet = sextetOf(text[i + k]);
      if (sextet < 0) return std::nullopt;
      n |= static_cast<std::uint32_t>(sextet) << (18 - 6 * k);
    }
    // Each group yields three bytes less one per padding character.
    out += static_cast<char>(n >> 16 & 255);
    if (padding < 2) out += static_cast<char>(n >> 8 & 255);
    if (padding < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

}  // namespace vorn::cluster
