// The texts of the client protocol, as the client builds and reads them: the letter
// encoding both texts travel in, the grant code, and the grant and renewal texts. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "tools/client/vorn_client.h"

namespace vorn::client {

// The fixed words and numbers of the protocol.
inline constexpr char grantTag[] = "VORNGRANT";
inline constexpr char renewalTag[] = "VORNRENEW";
inline constexpr char noTokenReply[] = "NOTOKEN";
inline constexpr char refusedReply[] = "REFUSED";
inline constexpr char ackReply[] = "OK";
inline constexpr char fieldSeparator = '-';
inline constexpr int floatingTokenType = 4;
inline constexpr int firstLeaseHours = 2;
inline constexpr std::size_t storedTokenIdLength = 8;

// Each byte as two letters: 'A'-'P' for the high half, 'a'-'p' for the low half, after
// an XOR with a key that depends on the byte's position.
std::string encodeText(const std::string& text);
// The reverse. Returns false for anything that encodeText cannot have produced.
bool decodeText(const std::string& encoded, std::string& text);

// The token identifier as the server keeps it: its first 8 bytes.
std::string storedTokenId(const std::string& tokenId);

// The grant code of a grant to `storedId` from a server whose date setting is day
// `dayNumber`: FNV-1a of "4.2.<dayNumber>.<storedId>", 8 upper-case hex digits.
std::string grantCodeFor(std::int32_t dayNumber, const std::string& storedId);

// Splits a decoded grant text into `grant`'s five fields and checks their form (tag,
// code of 8 upper-case hex digits, a server version, a server identifier of 8 bytes, a
// decimal grant time). Returns false with the reason in `why`.
bool parseGrantText(const std::string& text, Grant& grant, std::string& why);

// "VORNRENEW-<token id>-<server version>-<server id>-<grant time>" for `grant`.
std::string renewalTextFor(const Grant& grant);

}  // namespace vorn::client
