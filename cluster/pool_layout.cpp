/*
 * Builds and parses the etcd keys and values of one shared pool. PoolLayout turns the pool name
 * into a fixed prefix and derives each key from it, and slotOfKey and tokenIdOfKey undo slotKey
 * and idKey when keys come back from a range read. Token identifiers go into keys as lowercase
 * hex, two digits per byte, so any byte can appear in them. Entry and policy values are JSON
 * written with nlohmann::json, and their readers return nothing rather than throwing on malformed
 * or mistyped input. The lease inside an entry is kept as the record's lease text.
 */
#include "cluster/pool_layout.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vorn::cluster {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
// Ten digits hold maxSlots (9999999999), and zero padding makes key order match slot order: slot
// 42 becomes "slots/0000000042", which sorts before slot 100's "slots/0000000100".
constexpr int slotDigits = 10;

// Only lowercase letters count as hex digits, matching what hexOfTokenId writes; 'A' yields -1, so
// tokenIdOfHex rejects uppercase hex.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool isPoolNameValid(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

std::string hexOfTokenId(const std::string& tokenId) {
  std::string hex;
  for (unsigned char c : tokenId) {
    // The high nibble comes first: byte 0x2f gives "2f", and the text "A" (0x41) gives "41". The
    // output is twice the input's length.
    hex += hexDigits[c >> 4];
    hex += hexDigits[c & 15];
  }
  return hex;
}

std::optional<std::string> tokenIdOfHex(const std::string& hex) {
  // An odd length cannot pair up into bytes. An empty text is refused too, so no id key maps back
  // to an empty identifier.
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string tokenId;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // This reverses hexOfTokenId: "41" gives high 4 and low 1, which make byte 0x41.
    tokenId += static_cast<char>(high << 4 | low);
  }
  return tokenId;
}

PoolLayout::PoolLayout(const std::string& poolName) : prefix_("/vorn/v2/pools/" + poolName + "/") {}

std::string PoolLayout::slotKey(std::int64_t slot) const {
  char digits[32];
  // The slot is zero-padded to the ten-digit width that slotOfKey requires.
  std::snprintf(digits, sizeof digits, "%0*lld", slotDigits, static_cast<long long>(slot));
  return slotsPrefix() + digits;
}

// '/' + 1: just past every key of the slots folder.
std::string PoolLayout::slotsEnd() const { return prefix_ + "slots0"; }

std::string PoolLayout::receiptKey(const std::string& instance, std::uint64_t number) const {
  return prefix_ + "receipts/" + instance + "/" + std::to_string(number);
}

std::optional<std::int64_t> PoolLayout::slotOfKey(const std::string& key) const {
  const std::string folder = slotsPrefix();
  // The key must be the slots folder followed by exactly ten characters, so keys of other folders
  // and longer or shorter names give nothing.
  if (key.size() != folder.size() + slotDigits || key.compare(0, folder.size(), folder) != 0) {
    return std::nullopt;
  }
  std::int64_t slot = 0;
  for (std::size_t i = folder.size(); i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    // There are at most ten digits, so the value stays within 9999999999 and fits in int64.
    slot = slot * 10 + (key[i] - '0');
  }
  return slot;
}

std::optional<std::string> PoolLayout::tokenIdOfKey(const std::string& key) const {
  const std::string folder = idsPrefix();
  // The rest of the key must be valid lowercase hex. The bare folder gives nothing, because
  // tokenIdOfHex refuses empty text.
  if (key.compare(0, folder.size(), folder) != 0) return std::nullopt;
  return tokenIdOfHex(key.substr(folder.size()));
}

std::string entryValue(const PoolEntry& entry) {
  // The lease is stored as its lease-text string inside the JSON, not as a nested object.
  nlohmann::json value{{"lease", leaseValue(entry.lease)}, {"slot", entry.slot}, {"write", entry.writer}};
  // Written only when there are seats, so that a pool without a policy keeps the
  // entries that earlier servers wrote and read.
  if (!entry.seats.empty()) value["seats"] = entry.seats;
  return value.dump();
}

std::optional<PoolEntry> entryOfValue(const std::string& value) {
  try {
    const nlohmann::json json = nlohmann::json::parse(value);
    if (!json.is_object()) return std::nullopt;
    const auto lease = json.find("lease");
    const auto slot = json.find("slot");
    const auto writer = json.find("write");
    // Lease and slot are required. Any other type for either rejects the value.
    if (lease == json.end() || !lease->is_string() || slot == json.end() ||
        !slot->is_number_integer()) {
      return std::nullopt;
    }
    PoolEntry entry;
    std::optional<TokenLease> read = leaseOfValue(lease->get<std::string>());
    if (!read) return std::nullopt;
    entry.lease = std::move(*read);
    entry.slot = slot->get<std::int64_t>();
    // Slots outside 0..maxSlots are refused, so each accepted slot fits slotKey's ten digits.
    if (entry.slot < 0 || entry.slot > maxSlots) return std::nullopt;
    // The writer is optional. A missing or non-string writer leaves it empty instead of rejecting
    // the entry.
    if (writer != json.end() && writer->is_string()) entry.writer = writer->get<std::string>();
    if (const auto seats = json.find("seats"); seats != json.end()) {
      // Absent seats mean none. Present seats must be an array of strings, and one bad element
      // rejects the whole entry.
      if (!seats->is_array()) return std::nullopt;
      for (const nlohmann::json& seat : *seats) {
        if (!seat.is_string()) return std::nullopt;
        entry.seats.push_back(seat.get<std::string>());
      }
    }
    return entry;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string policyValue(std::int64_t generation) {
  return nlohmann::json{{"generation", generation}}.dump();
}

std::optional<std::int64_t> policyGenerationOfValue(const std::string& value) {
  try {
    const nlohmann::json json = nlohmann::json::parse(value);
    const auto generation = json.find("generation");
    // find on a non-object returns end, so an array or number also gives nothing here.
    if (!json.is_object() || generation == json.end() || !generation->is_number_integer()) return std::nullopt;
    return generation->get<std::int64_t>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The replace handler makes dump substitute U+FFFD for invalid UTF-8 instead of throwing, so this
// never fails on encoding.
std::string policyTextValue(std::int64_t generation, const std::string& text) {
  // The text is the administrator's file, checked as UTF-8 when it was loaded.
  return nlohmann::json{{"generation", generation}, {"text", text}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PolicyText> policyTextOfValue(const std::string& value) {
  try {
    const nlohmann::json json = nlohmann::json::parse(value);
    if (!json.is_object()) return std::nullopt;
    const auto generation = json.find("generation");
    const auto text = json.find("text");
    if (generation == json.end() || !generation->is_number_integer() || text == json.end() ||
        !text->is_string()) {
      return std::nullopt;
    }
    return PolicyText{generation->get<std::int64_t>(), text->get<std::string>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string leaseValue(const TokenLease& lease) {
  std::string value;
  appendLease(value, lease);
  return value;
}

std::optional<TokenLease> leaseOfValue(const std::string& value) {
  // An empty value holds no lease. Any other text is parsed by readLease, and a result without a
  // token identifier counts as no lease.
  if (value.empty()) return std::nullopt;
  std::istringstream in(value);
  TokenLease lease = readLease(in);
  if (lease.tokenId.empty()) return std::nullopt;
  return lease;
}

}  // namespace vorn::cluster
