/*
 * Keeps the leases in a std::list for table order and indexes each node twice: byId_ by identifier
 * and byExpiry_ by expiry. List iterators stay valid while other nodes are added or erased, so
 * both indexes can hold them, and each node keeps its own byExpiry_ iterator to find its entry
 * among equal expiries. Every change goes through append, erase or renew, so the three structures
 * hold the same leases.
 */
#include "state/lease_list.h"

#include <utility>

namespace vorn {

LeaseList::LeaseList(std::vector<TokenLease> inOrder) {
  for (TokenLease& lease : inOrder) append(std::move(lease));
}

void LeaseList::append(TokenLease lease) {
  order_.push_back(Node{std::move(lease), nextPosition_++, {}});
  const Order::iterator node = std::prev(order_.end());
  node->byExpiry = byExpiry_.emplace(node->lease.expiresAt, node);
  byId_.emplace(node->lease.tokenId, node);
}

void LeaseList::erase(ById::iterator idEntry) {
  const Order::iterator node = idEntry->second;
  // The list node goes last, as both index entries are reached through it.
  byExpiry_.erase(node->byExpiry);
  byId_.erase(idEntry);
  order_.erase(node);
}

std::size_t LeaseList::removeId(const std::string& tokenId, const RemovedLease& removed) {
  std::size_t count = 0;
  // Each erase invalidates found, so the identifier is looked up again until none is left.
  for (auto found = byId_.find(tokenId); found != byId_.end(); found = byId_.find(tokenId)) {
    if (removed) removed(found->second->lease);
    erase(found);
    ++count;
  }
  return count;
}

bool LeaseList::holds(const std::string& tokenId, std::int64_t issuedAt) const {
  const auto [first, last] = byId_.equal_range(tokenId);
  for (auto it = first; it != last; ++it) {
    if (it->second->lease.issuedAt == issuedAt) return true;
  }
  return false;
}

std::vector<const TokenLease*> LeaseList::leasesOf(const std::string& tokenId) const {
  std::vector<const TokenLease*> leases;
  const auto [first, last] = byId_.equal_range(tokenId);
  for (auto it = first; it != last; ++it) leases.push_back(&it->second->lease);
  return leases;
}

const TokenLease* LeaseList::find(const std::string& tokenId) const {
  const auto [first, last] = byId_.equal_range(tokenId);
  const TokenLease* found = nullptr;
  std::uint64_t foundPosition = 0;
  for (auto it = first; it != last; ++it) {
    // byId_ gives an identifier's entries in no set order, so the lowest position picks the first
    // in table order.
    if (found == nullptr || it->second->position < foundPosition) {
      found = &it->second->lease;
      foundPosition = it->second->position;
    }
  }
  return found;
}

bool LeaseList::renew(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt) {
  const auto [first, last] = byId_.equal_range(tokenId);
  Order::iterator chosen = order_.end();
  for (auto it = first; it != last; ++it) {
    const Order::iterator node = it->second;
    if (node->lease.issuedAt != issuedAt) continue;
    if (chosen == order_.end() || node->position < chosen->position) chosen = node;
  }
  if (chosen == order_.end()) return false;
  // A multimap key cannot change in place: the entry is removed and added again under the new
  // expiry.
  byExpiry_.erase(chosen->byExpiry);
  chosen->lease.expiresAt = expiresAt;
  chosen->byExpiry = byExpiry_.emplace(expiresAt, chosen);
  return true;
}

std::size_t LeaseList::purgeExpired(const std::function<std::int64_t()>& now,
                                    const RemovedLease& removed) {
  while (!byExpiry_.empty() && byExpiry_.begin()->second->lease.isExpiredAt(now())) {
    const Order::iterator node = byExpiry_.begin()->second;
    if (removed) removed(node->lease);
    auto [first, last] = byId_.equal_range(node->lease.tokenId);
    while (first->second != node) ++first;
    erase(first);
  }
  return order_.size();
}

std::vector<TokenLease> LeaseList::toVector() const {
  return std::vector<TokenLease>(begin(), end());
}

}  // namespace vorn
