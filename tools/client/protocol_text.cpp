/*
 * Turns text to and from the client's wire forms: it turns any bytes into letters and back, makes
 * the eight-digit grant code for a day and stored identifier, checks a five-field grant text
 * before filling a Grant, and builds the renewal text from a Grant. The Grant fields that
 * parseGrantText fills feed renewalTextFor, but tokenId is not among them, so the caller sets it
 * first.
 */
#include "tools/client/protocol_text.h"
#include "tokens/grant_text.h"

#include <cstdio>
#include <vector>

namespace vorn::client {
namespace {

constexpr unsigned encodingOffset = 173;
constexpr unsigned encodingStep = 59;

// Because 59 is odd, positions 0 to 255 each get a different key byte, and the keys repeat every
// 256 bytes. For example, index 0 gives 173 and index 1 gives (173 + 59) % 256 = 232.
unsigned char keyAt(std::size_t index) {
  return static_cast<unsigned char>((encodingOffset + (index % 256) * encodingStep) % 256);
}

// Starts with one empty field, so n separators always give n + 1 fields. Empty text gives one
// empty field, and two separators side by side give an empty field between them.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == fieldSeparator) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

bool isUpperHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A decimal number that fits 64 bits with a sign, as the server writes its clock.
bool isDecimalSeconds(const std::string& text) {
  const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - first;
  // At most 18 digits always fits a signed 64-bit number. A lone "-" or empty text has no digits
  // and fails.
  if (digits == 0 || digits > 18) return false;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::string encodeText(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each byte becomes two letters: the high nibble as 'A' to 'P' and the low nibble as 'a' to
    // 'p', so a mixed byte of 0x3C is written "Dm".
    const unsigned mixed = static_cast<unsigned char>(text[i]) ^ keyAt(i);
    out += static_cast<char>('A' + (mixed >> 4));
    out += static_cast<char>('a' + (mixed & 15));
  }
  return out;
}

bool decodeText(const std::string& encoded, std::string& text) {
  // On false, text may still hold the bytes decoded before the bad pair.
  text.clear();
  if (encoded.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < encoded.size(); i += 2) {
    const char high = encoded[i];
    const char low = encoded[i + 1];
    if (high < 'A' || high > 'P' || low < 'a' || low > 'p') return false;
    const unsigned mixed = static_cast<unsigned>(high - 'A') * 16 + static_cast<unsigned>(low - 'a');
    text += static_cast<char>(mixed ^ keyAt(i / 2));
  }
  return true;
}

std::string storedTokenId(const std::string& tokenId) {
  // Identifiers shorter than storedTokenIdLength come back unchanged.
  return tokenId.substr(0, storedTokenIdLength);
}

std::string grantCodeFor(std::int32_t dayNumber, const std::string& storedId) {
  const std::string text = std::to_string(floatingTokenType) + "." +
                           std::to_string(firstLeaseHours) + "." + std::to_string(dayNumber) +
                           "." + storedId;
  // A 32-bit FNV-1a hash over "type.hours.day.id".
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  char hex[9];
  // %08X pads with zeros, so the code is always 8 upper-case hex digits, the form parseGrantText
  // checks.
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(hash));
  return hex;
}

bool parseGrantText(const std::string& text, Grant& grant, std::string& why) {
  const std::vector<std::string> fields = splitFields(text);
  if (fields.size() != 5) {
    why = "a grant has 5 fields, this text has " + std::to_string(fields.size());
    return false;
  }
  if (fields[0] != grantTag) {
    why = "the text does not start with " + std::string(grantTag);
    return false;
  }
  if (fields[1].size() != 8 || !isUpperHex(fields[1])) {
    why = "the grant code is not 8 upper-case hexadecimal digits";
    return false;
  }
  if (fields[2].empty()) {
    why = "the server version is empty";
    return false;
  }
  if (fields[3].size() != 8) {
    why = "the server identifier is not 8 characters long";
    return false;
  }
  if (!isDecimalSeconds(fields[4])) {
    why = "the grant time is not a decimal number";
    return false;
  }
  // Grant is written only once every check has passed, so a rejected text leaves it untouched.
  grant.tag = fields[0];
  grant.grantCode = fields[1];
  grant.serverVersion = fields[2];
  grant.serverId = fields[3];
  grant.issuedAt = fields[4];
  return true;
}

std::string renewalTextFor(const Grant& grant) {
  std::string text = renewalTag;
  for (const std::string* field : {&grant.tokenId, &grant.serverVersion, &grant.serverId,
                                   &grant.issuedAt}) {
    text += fieldSeparator;
    text += *field;
  }
  return text;
}

}  // namespace vorn::client
