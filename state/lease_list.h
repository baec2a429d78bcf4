// The leases of the token table in table order (a grant appends; a removal keeps the
// order of the others, which the status page and the record show), with two indexes so
// that no operation walks the whole table: one by token identifier, for the grant that
// replaces an identifier's leases and for the renewal, and one by expiry, so that the
// purge looks only at the leases that ran out (and the one after them).
//
// It keeps what the stored state may hold: several leases of one identifier (read from
// an older record) and any number of leases, whatever the pool size.
//
// Threads: a plain value; its owner serialises its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/token_lease.h"

namespace vorn {

class LeaseList {
  struct Node;
  using Order = std::list<Node>;

 public:
  // Walks the leases in table order.
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = TokenLease;
    using difference_type = std::ptrdiff_t;
    using pointer = const TokenLease*;
    using reference = const TokenLease&;

    explicit const_iterator(Order::const_iterator at) : at_(at) {}
    reference operator*() const { return at_->lease; }
    pointer operator->() const { return &at_->lease; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator& operator--() { --at_; return *this; }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    Order::const_iterator at_;
  };

  LeaseList() = default;
  // The leases of `inOrder`, in that order.
  LeaseList(std::vector<TokenLease> inOrder);  // NOLINT: a vector of leases is a list of them
  LeaseList(LeaseList&&) = default;
  LeaseList& operator=(LeaseList&&) = default;
  LeaseList(const LeaseList&) = delete;
  LeaseList& operator=(const LeaseList&) = delete;

  const_iterator begin() const { return const_iterator(order_.begin()); }
  const_iterator end() const { return const_iterator(order_.end()); }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

  // Appends `lease` at the end of the table.
  void append(TokenLease lease);
  // Called with each lease a removal takes out, just before it goes.
  using RemovedLease = std::function<void(const TokenLease&)>;

  // Removes every lease of `tokenId`. Returns how many there were.
  std::size_t removeId(const std::string& tokenId, const RemovedLease& removed = nullptr);
  // Sets the expiry of the first lease in table order of `tokenId` granted at
  // `issuedAt`. Returns false when there is none.
  bool renew(const std::string& tokenId, std::int64_t issuedAt, std::int64_t expiresAt);
  // Whether a lease of `tokenId` granted at `issuedAt` is in the table.
  bool holds(const std::string& tokenId, std::int64_t issuedAt) const;
  // Removes every lease that has run out, reading `now` once for each lease it looks
  // at, soonest expiry first. Returns the number of leases left.
  std::size_t purgeExpired(const std::function<std::int64_t()>& now,
                           const RemovedLease& removed = nullptr);

  // The leases as a vector, in table order.
  std::vector<TokenLease> toVector() const;
  // The first lease of `tokenId` in table order, or null.
  const TokenLease* find(const std::string& tokenId) const;
  // Every lease of `tokenId`, in no particular order.
  std::vector<const TokenLease*> leasesOf(const std::string& tokenId) const;

 private:
  using ByExpiry = std::multimap<std::int64_t, Order::iterator>;
  using ById = std::unordered_multimap<std::string, Order::iterator>;
  struct Node {
    TokenLease lease;
    // Grows with every append: tells table order apart among leases of one identifier.
    std::uint64_t position = 0;
    ByExpiry::iterator byExpiry;
  };

  void erase(ById::iterator idEntry);

  Order order_;
  ById byId_;
  ByExpiry byExpiry_;
  std::uint64_t nextPosition_ = 0;
};

}  // namespace vorn
