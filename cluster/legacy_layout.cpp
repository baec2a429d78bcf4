/*
 * Builds the keys of one pool in the earlier layout, all under "/vorn/pools/<pool name>/", and
 * turns a lease key back into its token identifier by reading the part after the leases folder as
 * hexadecimal.
 */
#include "cluster/legacy_layout.h"

namespace vorn::cluster {
namespace {

constexpr char leasesFolder[] = "leases/";

}  // namespace

LegacyPoolLayout::LegacyPoolLayout(const std::string& poolName) : prefix_("/vorn/pools/" + poolName + "/") {}

std::string LegacyPoolLayout::leaseKey(const std::string& tokenId) const {
  return prefix_ + leasesFolder + hexOfTokenId(tokenId);
}

std::optional<std::string> LegacyPoolLayout::tokenIdOfKey(const std::string& key) const {
  const std::string folder = prefix_ + leasesFolder;
  // rfind from position 0 only tests the prefix: a key outside this pool's leases folder, such as
  // its settings or upgrade key, gives nothing.
  if (key.rfind(folder, 0) != 0) return std::nullopt;
  return tokenIdOfHex(key.substr(folder.size()));
}

}  // namespace vorn::cluster
