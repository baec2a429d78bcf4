/*
 * Builds the etcd keys and values the benchmark writes to fill a shared pool at once. `leaseKeys`
 * walks the leases in order: the first layout gets one key per lease holding its text, plus a
 * pool-wide revision key; the second gets a slot key naming each lease's hex identifier and an
 * identifier key holding a JSON object with the lease text, its slot and a write tag. `layoutOf`
 * is the only function that reads etcd.
 */
#include "bench/pool_keys.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace bench {
namespace {

// Lowercase hex, two digits per byte, high nibble first: byte 0xAB becomes "ab"; empty input gives
// an empty string.
std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string slotKey(const std::string& prefix, std::size_t slot) {
  char number[24];
  // Zero-padded to ten digits, so slot 7 becomes "slots/0000000007".
  std::snprintf(number, sizeof number, "%010zu", slot);
  return prefix + "slots/" + number;
}

std::string leaseText(const vorn::TokenLease& lease) {
  std::string text;
  vorn::appendLease(text, lease);
  return text;
}

}  // namespace

const char* layoutName(PoolLayout layout) {
  return layout == PoolLayout::first ? "first layout" : "second layout";
}

std::string poolPrefix(PoolLayout layout, const std::string& pool) {
  return (layout == PoolLayout::first ? "/vorn/pools/" : "/vorn/v2/pools/") + pool + "/";
}

std::optional<PoolLayout> layoutOf(const EtcdGateway& etcd, const std::string& pool) {
  // The second layout is tried first, so it wins when both settings keys exist.
  for (PoolLayout layout : {PoolLayout::second, PoolLayout::first}) {
    if (etcd.value(poolPrefix(layout, pool) + "settings")) return layout;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> leaseKeys(PoolLayout layout, const std::string& pool,
                                                           const std::vector<vorn::TokenLease>& leases) {
  const std::string prefix = poolPrefix(layout, pool);
  // The folder that holds one key per lease.
  const std::string folder = prefix + (layout == PoolLayout::first ? "leases/" : "ids/");
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::size_t i = 0; i < leases.size(); ++i) {
    const std::string id = hexOf(leases[i].tokenId);
    if (layout == PoolLayout::first) {
      keys.emplace_back(folder + id, leaseText(leases[i]));
    } else {
      // Slot i names lease i's identifier, so the leases fill slots in input order.
      keys.emplace_back(slotKey(prefix, i), id);
      keys.emplace_back(folder + id, nlohmann::json{{"lease", leaseText(leases[i])},
                                                    {"slot", i},
                                                    {"write", "bench-fill:" + std::to_string(i)}}
                                         .dump());
    }
  }
  // The first layout's servers take the pool's revision from this key's.
  if (layout == PoolLayout::first) keys.emplace_back(prefix + "revision", "");
  return keys;
}

}  // namespace bench
