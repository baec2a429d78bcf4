// The pool's layout in etcd, as the history test reads it.
#include "tests/reliability/pool_keys.h"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "state/token_lease.h"

namespace rel::history {
namespace {

// Any character outside 0-9, a-f and A-F gives -1, which identifierOfHex takes to mean the key is
// not hexadecimal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The identifier a hexadecimal key names; the text itself when it is not hexadecimal.
std::string identifierOfHex(const std::string& hex) {
  std::string id;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return hex;
    id += static_cast<char>(high << 4 | low);
  }
  return hex.size() % 2 == 0 ? id : hex;
}

// The lease of an ids/ value: its grant time and expiry from the lease's text.
ReadLease leaseOfValue(const std::string& id, const std::string& value) {
  ReadLease lease;
  lease.id = id;
  // Parsing without exceptions turns bad JSON into a discarded value, so the lease keeps only its
  // id and default times.
  const nlohmann::json json = nlohmann::json::parse(value, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return lease;
  if (json.contains("lease") && json["lease"].is_string()) {
    std::istringstream text(json["lease"].get<std::string>());
    const vorn::TokenLease parsed = vorn::readLease(text);
    lease.issuedAt = parsed.issuedAt;
    lease.expiresAt = parsed.expiresAt;
  }
  return lease;
}

}  // namespace

std::string poolPrefix(const std::string& pool) { return "/vorn/v2/pools/" + pool + "/"; }

PoolKeys poolOfKeys(const std::string& prefix,
                    const std::vector<std::pair<std::string, std::string>>& keys) {
  PoolKeys pool;
  std::map<long, std::string> slots;             // slot -> identifier in hex
  std::map<std::string, std::string> leasesByHex;  // identifier in hex -> ids/ value
  for (const auto& [key, value] : keys) {
    // Keys of other pools, or outside the prefix, are skipped. Within the prefix, names other than
    // settings, slots/ and ids/ are ignored.
    if (key.rfind(prefix, 0) != 0) continue;
    const std::string name = key.substr(prefix.size());
    if (name == "settings") {
      const nlohmann::json settings = nlohmann::json::parse(value, nullptr, false);
      // A size given as text, such as "5", leaves the size at -1.
      if (settings.is_object() && settings.contains("pool") && settings["pool"].is_number()) {
        pool.size = settings["pool"].get<long>();
      }
    } else if (name.rfind("slots/", 0) == 0) {
      // The number after "slots/" is read in base ten, so "0000000003" is slot 3. The map orders
      // leases by slot, and a later key for the same slot replaces the earlier one.
      slots[std::strtol(name.c_str() + 6, nullptr, 10)] = value;
    } else if (name.rfind("ids/", 0) == 0) {
      leasesByHex[name.substr(4)] = value;
    }
  }
  std::set<std::string> inSlots;
  for (const auto& [slot, hex] : slots) {
    const auto found = leasesByHex.find(hex);
    ReadLease lease = found == leasesByHex.end() ? ReadLease{identifierOfHex(hex)}
                                                 : leaseOfValue(identifierOfHex(hex), found->second);
    lease.slot = slot;
    pool.leases.push_back(lease);
    // The second loop then adds only ids/ entries that no slot names. An identifier held in two
    // slots still gives two leases.
    inSlots.insert(hex);
  }
  for (const auto& [hex, value] : leasesByHex) {
    // Leases in no slot keep ReadLease's default slot. They follow the slotted ones, in order of
    // their hexadecimal names.
    if (inSlots.count(hex) == 0) pool.leases.push_back(leaseOfValue(identifierOfHex(hex), value));
  }
  return pool;
}

}  // namespace rel::history
