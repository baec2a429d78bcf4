#include "cluster/pool_layout.h"

#include <sstream>

namespace vorn::cluster {
namespace {

constexpr char leasesFolder[] = "leases/";
constexpr char hexDigits[] = "0123456789abcdef";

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

PoolLayout::PoolLayout(const std::string& poolName) : prefix_("/vorn/pools/" + poolName + "/") {}

std::string PoolLayout::leaseKey(const std::string& tokenId) const {
  std::string key = prefix_ + leasesFolder;
  for (unsigned char c : tokenId) {
    key += hexDigits[c >> 4];
    key += hexDigits[c & 15];
  }
  return key;
}

std::optional<std::string> PoolLayout::tokenIdOfKey(const std::string& key) const {
  const std::string folder = prefix_ + leasesFolder;
  if (key.rfind(folder, 0) != 0) return std::nullopt;
  const std::string hex = key.substr(folder.size());
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string tokenId;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    tokenId += static_cast<char>(high << 4 | low);
  }
  return tokenId;
}

std::string leaseValue(const TokenLease& lease) {
  std::string value;
  appendLease(value, lease);
  return value;
}

std::optional<TokenLease> leaseOfValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  std::istringstream in(value);
  TokenLease lease = readLease(in);
  if (lease.tokenId.empty()) return std::nullopt;
  return lease;
}

}  // namespace vorn::cluster
