// What a seat policy says of the leases out: how many tokens each rule's subject holds,
// and whether one more may be lent to a client. A ledger keeps one beside its leases,
// tells it of every lease that begins and ends, and asks it before every grant, all
// under its own lock, so that the counts are always those of the leases it holds.
// Every step costs a few lookups and the rules that apply to the client; nothing walks
// the leases or all the rules.
//
// The rules, in the order a refusal is judged and named:
//  1. EXCLUDE: a client an EXCLUDE applies to has no token.
//  2. INCLUDE: once the policy has an INCLUDE, a client no INCLUDE applies to has no
//     token; the first INCLUDE in file order is named.
//  3. RESERVE: a reservation's tokens, while unused, are for its subject alone. A lease
//     draws on the first reservation in file order that applies to its client, and on
//     no other. A grant is refused for a reservation when tokens are free but all of
//     them are held by the unused part of reservations the client does not draw on;
//     the first such reservation in file order is named. A pool smaller than the
//     reservations honours them in file order until the pool is used up.
//  4. MAX: a subject together, or each login or computer of it, holds at most the count.
//  Within one kind, the first rule in file order is named.
// A grant no rule refuses is still refused when the pool is full; that is no rule's.
//
// Threads: a plain value; its owner serialises its use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/large_blocks.h"
#include "policy/name_table.h"
#include "policy/seat_rules.h"

namespace vorn::policy {

struct Verdict {
  bool granted = false;
  // When refused: the refusing rule's index in Policy::rules, or nothing when only the
  // pool is full.
  std::optional<std::uint32_t> rule;
};

// What one rule holds now, for the administrator.
struct RuleHolding {
  std::uint64_t tokens = 0;  // leases of the clients it applies to (RESERVE: drawing on it)
  std::uint64_t mostOfOne = 0;  // MAX EACH_USER or EACH_HOST: the most one login or computer holds
  std::uint64_t honoured = 0;   // RESERVE: its tokens that the pool can hold, in file order
};

class SeatCounts {
 public:
  // No rules: every grant that the pool allows.
  SeatCounts();
  explicit SeatCounts(std::shared_ptr<const SeatRules> rules);

  const SeatRules& rules() const { return *rules_; }
  std::shared_ptr<const SeatRules> sharedRules() const { return rules_; }

  // A lease of `client` began, or ended.
  void add(const Client& client);
  void remove(const Client& client);

  // Whether `client` may have one more token of a pool of `poolSize` tokens of which
  // `leasesOut` are out. The leases that the grant would replace count neither in
  // `leasesOut` nor against the client's own rules: the caller removes them first,
  // and adds them back when a rule refuses.
  Verdict judge(const Client& client, std::int64_t poolSize, std::int64_t leasesOut);
  // add() for the client judged last, which must be `client`: its rules were found
  // when it was judged.
  void addJudged(const Client& client);

  // Each rule's holding, beside Policy::rules, for a pool of `poolSize` tokens.
  std::vector<RuleHolding> holdings(std::int64_t poolSize);

  // add() for each of `clients` (anything with size() and an operator[] that gives a
  // Client), as a load counts a whole table: the lookups of each wait for memory of
  // tables far larger than the caches, so the memory of a few clients ahead is asked
  // for while one is counted.
  template <typename Clients>
  void addAll(const Clients& clients) {
    constexpr std::size_t lookAhead = 8;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (i + lookAhead < clients.size()) prefetch(clients[i + lookAhead]);
      add(clients[i]);
    }
  }

  // Makes room for the names of `leases` leases at once, so that counting a whole
  // table does not grow the name tables step by step.
  void reserve(std::size_t leases);

  // The leases that rule `rule` counts where `client` would count: the subject's, or,
  // for a MAX counted EACH_USER or EACH_HOST, those of the client's login or computer.
  // A RESERVE counts the leases that draw on it.
  std::int64_t heldFor(std::uint32_t rule, const Client& client);

 private:
  // The leases of one login or computer under one MAX EACH_USER or EACH_HOST rule: a
  // cell of that name's list in cells_, so that a table of names costs no allocation
  // for each of them beyond its own.
  struct RuleLeases {
    std::uint32_t rule = 0;
    std::uint32_t next = 0;  // the name's next cell, or noCell
    std::int64_t leases = 0;
  };
  static constexpr std::uint32_t noCell = UINT32_MAX;
  // By login or computer name in lower case: the first cell of the name's list, never
  // empty. One table for every rule, so that a change looks each name up once however
  // many rules count it.
  using Names = NameTable<std::uint32_t>;

  // Adds `by` to the leases of `rule` in the list that begins at `first`, which is
  // left at noCell when the list empties.
  void changeCell(std::uint32_t& first, std::uint32_t rule, int by);
  // The leases of `rule` in the list that begins at `first`.
  std::int64_t leasesIn(std::uint32_t first, std::uint32_t rule) const;

  // Asks for the memory that add(client) reads first (see NameTable::prefetch).
  void prefetch(const Client& client);
  void change(const Client& client, int by);
  // Counts the rules in matched_ for `client`.
  void changeMatched(const Client& client, int by);
  // Recomputes what each reservation is honoured with when the pool is not the one
  // the figures were made for.
  void usePoolSize(std::int64_t poolSize);
  std::int64_t unusedOf(std::uint32_t reserve) const;

  std::shared_ptr<const SeatRules> rules_;
  RuleList matched_;                   // the rules of the client last matched
  std::string scratch_;                // for lookups by name, to keep its memory
  std::vector<std::int64_t> held_;     // beside the rules: leases counted by each
  Names byLogin_;                      // MAX EACH_USER
  Names byComputer_;                   // MAX EACH_HOST
  std::vector<RuleLeases, platform::LargeBlockAllocator<RuleLeases>> cells_;  // the lists of both tables
  std::uint32_t freeCells_ = noCell;   // cells no list holds, chained by their next
  std::vector<std::int64_t> honoured_;  // RESERVE, beside the rules
  std::int64_t unusedReserved_ = 0;     // the sum of every reservation's unused part
  std::int64_t poolSize_ = -1;          // that honoured_ and unusedReserved_ were made for
};

}  // namespace vorn::policy
