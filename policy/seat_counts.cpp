/*
 * Keeps live lease counts against a policy's rules so that judge can decide whether one more
 * client may take a token. add and remove match a client and then adjust the counts. addJudged
 * reuses the matches left in matched_ by the judge just before it. held_ counts leases for each
 * rule. unusedReserved_ sums the reserved tokens not yet drawn. Per-login and per-computer MAX
 * rules keep, for each name in byLogin_ or byComputer_, a chain of cells in cells_, and emptied
 * cells are recycled through freeCells_. usePoolSize works out how much of each reservation the
 * pool can honour, and judge and holdings call it before reading those amounts.
 */
#include "policy/seat_counts.h"

#include <algorithm>

namespace vorn::policy {

// Built from an empty Policy, so rules_ is never null and held_ and honoured_ have no entries.
SeatCounts::SeatCounts() : SeatCounts(std::make_shared<SeatRules>(Policy{}, std::string())) {}

// held_ and honoured_ hold one entry per rule, at the rule's index in policy().rules, which is the
// index matched_, cells and verdicts use.
SeatCounts::SeatCounts(std::shared_ptr<const SeatRules> rules)
    : rules_(std::move(rules)),
      held_(rules_->policy().rules.size(), 0),
      honoured_(rules_->policy().rules.size(), 0) {}

void SeatCounts::add(const Client& client) { change(client, 1); }

void SeatCounts::remove(const Client& client) { change(client, -1); }

// This does not match again: it uses matched_ as the last judge or change left it. It must follow
// judge for this same client, with no other matching in between.
void SeatCounts::addJudged(const Client& client) {
  if (!rules_->empty()) changeMatched(client, 1);
}

void SeatCounts::change(const Client& client, int by) {
  if (rules_->empty()) return;
  rules_->match(client, matched_, scratch_);
  changeMatched(client, by);
}

// by is +1 for a lease taken and -1 for one given back. A removal must mirror an earlier addition
// that had the same matches.
void SeatCounts::changeMatched(const Client& client, int by) {
  const std::vector<Rule>& rules = rules_->policy().rules;
  bool drawsOnReservation = false;
  // The first cells of the client's login and computer, each looked up at the first
  // rule that counts by it; null when a removal finds the name uncounted.
  std::optional<std::uint32_t*> login, computer;
  for (const std::uint32_t index : matched_) {
    const Rule& rule = rules[index];
    if (rule.kind == RuleKind::reserve) {
      // A lease draws on the first reservation that applies to it alone.
      if (drawsOnReservation) continue;
      drawsOnReservation = true;
      // Only the change in the rule's unused part moves unusedReserved_. With 3 honoured and 2
      // held, an addition takes unused from 1 to 0 and lowers the total by 1. A further addition
      // leaves unused at 0 and the total unchanged.
      const std::int64_t unusedBefore = unusedOf(index);
      held_[index] += by;
      unusedReserved_ += unusedOf(index) - unusedBefore;
      continue;
    }
    // Every matched rule other than RESERVE counts the lease in held_. Only per-user and per-host
    // rules go on to a per-name cell.
    held_[index] += by;
    if (rule.counted == Counted::together) continue;
    const bool countsLogins = rule.counted == Counted::eachUser;
    Names& names = countsLogins ? byLogin_ : byComputer_;
    std::optional<std::uint32_t*>& first = countsLogins ? login : computer;
    // The name is looked up once per kind and reused for later rules of the same kind. An addition
    // goes through insert with noCell as the empty chain. A removal only uses find, so it never
    // creates a name.
    if (!first) {
      SeatRules::countedName(rule, client, scratch_);
      first = by > 0 ? &names.insert(scratch_, noCell) : names.find(scratch_);
    }
    // A name never counted has nothing to take off.
    if (*first != nullptr) changeCell(**first, index, by);
  }
  // Names leave with their last lease, so that names clients only claimed once do not
  // pile up. Only a removal empties a list, and a removal inserts nothing, so the
  // pointers are still valid.
  if (by < 0) {
    // The key is rebuilt from client.login in ASCII lower case. A chain back at noCell after a
    // removal means no rule counts this name any more.
    if (login && *login != nullptr && **login == noCell) {
      scratch_.assign(client.login);
      lowerAsciiInPlace(scratch_);
      byLogin_.erase(scratch_);
    }
    if (computer && *computer != nullptr && **computer == noCell) {
      scratch_.assign(client.computer);
      lowerAsciiInPlace(scratch_);
      byComputer_.erase(scratch_);
    }
  }
}

// Warms the lookups that a following call for this client will make, with names lowered as
// counting lowers them. Empty names are skipped and no count changes.
void SeatCounts::prefetch(const Client& client) {
  if (rules_->empty()) return;
  rules_->prefetch(client, scratch_);
  for (const auto& [names, name] : {std::pair{&byLogin_, client.login}, std::pair{&byComputer_, client.computer}}) {
    if (name.empty()) continue;
    scratch_.assign(name);
    lowerAsciiInPlace(scratch_);
    names->prefetch(scratch_);
  }
}

// link points at the index that refers to the current cell, so a cell can be unlinked without
// tracking the one before it. A missing cell ignores a decrement. An increment takes a free cell,
// or a new one, and puts it at the head of the chain.
void SeatCounts::changeCell(std::uint32_t& first, std::uint32_t rule, int by) {
  std::uint32_t* link = &first;
  while (*link != noCell && cells_[*link].rule != rule) link = &cells_[*link].next;
  if (*link == noCell) {
    if (by <= 0) return;
    std::uint32_t cell = freeCells_;
    if (cell == noCell) {
      // Chains hold indices rather than pointers, so growing cells_ leaves every chain valid. link
      // is not read after this point.
      cell = static_cast<std::uint32_t>(cells_.size());
      cells_.emplace_back();
    } else {
      freeCells_ = cells_[cell].next;
    }
    cells_[cell] = {rule, first, by};
    first = cell;
    return;
  }
  RuleLeases& cell = cells_[*link];
  // The cell is freed once its leases fall to 0 or below. It is reset and pushed onto freeCells_.
  if ((cell.leases += by) > 0) return;
  const std::uint32_t emptied = *link;
  *link = cell.next;
  cell = {rule, freeCells_, 0};
  freeCells_ = emptied;
}

// Gives 0 when the chain has no cell for the rule, which includes a first of noCell.
std::int64_t SeatCounts::leasesIn(std::uint32_t first, std::uint32_t rule) const {
  for (std::uint32_t cell = first; cell != noCell; cell = cells_[cell].next) {
    if (cells_[cell].rule == rule) return cells_[cell].leases;
  }
  return 0;
}

// Only sets capacity: room for `leases` names in each map that some rule counts by, and one cell
// per lease for each such map. With both kinds of rule and 100 leases, that is 200 cells.
void SeatCounts::reserve(std::size_t leases) {
  const std::vector<Rule>& rules = rules_->policy().rules;
  const auto counts = [&rules](Counted counted) {
    return std::any_of(rules.begin(), rules.end(),
                       [counted](const Rule& rule) { return rule.counted == counted; });
  };
  std::size_t cells = 0;
  if (counts(Counted::eachUser)) {
    byLogin_.reserve(leases);
    cells += leases;
  }
  if (counts(Counted::eachHost)) {
    byComputer_.reserve(leases);
    cells += leases;
  }
  cells_.reserve(cells);
}

// Floored at 0, so an overdrawn reservation adds nothing negative. With 5 honoured and 7 held, it
// gives 0.
std::int64_t SeatCounts::unusedOf(std::uint32_t reserve) const {
  return std::max<std::int64_t>(0, honoured_[reserve] - held_[reserve]);
}

// Does nothing unless the pool size changed. Reservations are honoured in rule order from what the
// pool has left: a pool of 25 with RESERVE 10, 16 and 4 honours 10, 15 and 0.
void SeatCounts::usePoolSize(std::int64_t poolSize) {
  if (poolSize == poolSize_) return;
  poolSize_ = poolSize;
  const std::vector<Rule>& rules = rules_->policy().rules;
  std::int64_t left = std::max<std::int64_t>(0, poolSize);
  unusedReserved_ = 0;
  for (std::uint32_t index = 0; index < rules.size(); ++index) {
    if (rules[index].kind != RuleKind::reserve) continue;
    honoured_[index] = std::min<std::int64_t>(rules[index].count, left);
    left -= honoured_[index];
    unusedReserved_ += unusedOf(index);
  }
}

// Checks run in a fixed order: EXCLUDE first, then INCLUDE, then reservations, then MAX, and the
// pool last. A refusal carries the index of the rule that caused it.
Verdict SeatCounts::judge(const Client& client, std::int64_t poolSize, std::int64_t leasesOut) {
  // With empty rules, only whether the pool has room decides.
  if (rules_->empty()) return Verdict{leasesOut < poolSize, std::nullopt};
  usePoolSize(poolSize);
  rules_->match(client, matched_, scratch_);
  const std::vector<Rule>& rules = rules_->policy().rules;
  const auto firstMatched = [&](RuleKind kind) -> std::optional<std::uint32_t> {
    for (const std::uint32_t index : matched_) {
      if (rules[index].kind == kind) return index;
    }
    return std::nullopt;
  };

  if (const auto excluded = firstMatched(RuleKind::exclude)) return {false, excluded};
  // When the policy has any INCLUDE, a client matching none is refused, and firstInclude is given
  // as the cause.
  if (rules_->hasInclude() && !firstMatched(RuleKind::include)) {
    return {false, rules_->firstInclude()};
  }
  // Reservations are weighed only while the pool has room. A full pool falls through to the MAX
  // checks and then the final pool test.
  if (leasesOut < poolSize) {
    const std::optional<std::uint32_t> reservation = firstMatched(RuleKind::reserve);
    const bool takesReserved = reservation && unusedOf(*reservation) > 0;
    // A client drawing on its own reservation, the first matched as in changeMatched, always
    // passes here. Any other lease must leave every unused reservation whole: with a pool of 30,
    // 20 leases out and 10 unused, 20 + 1 + 10 = 31 > 30, so it is refused.
    if (!takesReserved && leasesOut + 1 + unusedReserved_ > poolSize) {
      for (std::uint32_t index = 0; index < rules.size(); ++index) {
        // The cause given is the first other reservation that still has unused tokens.
        if (rules[index].kind == RuleKind::reserve && index != reservation && unusedOf(index) > 0) {
          return {false, index};
        }
      }
    }
  }
  // The first cells of the client's login and computer, each looked up at the first
  // rule that counts by it.
  std::optional<std::uint32_t> login, computer;
  for (const std::uint32_t index : matched_) {
    const Rule& rule = rules[index];
    if (rule.kind != RuleKind::max) continue;
    // Rules counted together use the rule's total. Per-user and per-host rules use only this
    // client's name's cell.
    std::int64_t holds = held_[index];
    if (rule.counted != Counted::together) {
      const bool countsLogins = rule.counted == Counted::eachUser;
      std::optional<std::uint32_t>& first = countsLogins ? login : computer;
      if (!first) {
        const Names& names = countsLogins ? byLogin_ : byComputer_;
        SeatRules::countedName(rule, client, scratch_);
        const std::uint32_t* found = names.find(scratch_);
        // A name that was never counted starts at noCell, so leasesIn gives 0.
        first = found == nullptr ? noCell : *found;
      }
      holds = leasesIn(*first, index);
    }
    // One more lease must fit the count: MAX 1 with one held refuses, and MAX 0 refuses everyone.
    if (holds + 1 > static_cast<std::int64_t>(rule.count)) return {false, index};
  }
  return {leasesOut < poolSize, std::nullopt};
}

// For a per-user or per-host MAX, gives this client's name's leases. For any other rule, gives the
// rule's total.
std::int64_t SeatCounts::heldFor(std::uint32_t rule, const Client& client) {
  const Rule& counted = rules_->policy().rules[rule];
  if (counted.kind != RuleKind::max || counted.counted == Counted::together) return held_[rule];
  const Names& names = counted.counted == Counted::eachUser ? byLogin_ : byComputer_;
  SeatRules::countedName(counted, client, scratch_);
  const std::uint32_t* first = names.find(scratch_);
  return first == nullptr ? 0 : leasesIn(*first, rule);
}

std::vector<RuleHolding> SeatCounts::holdings(std::int64_t poolSize) {
  usePoolSize(poolSize);
  const std::vector<Rule>& rules = rules_->policy().rules;
  std::vector<RuleHolding> holdings(rules.size());
  for (std::uint32_t index = 0; index < rules.size(); ++index) {
    // Negative totals show as 0.
    holdings[index].tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(0, held_[index]));
    holdings[index].honoured = static_cast<std::uint64_t>(honoured_[index]);
  }
  // mostOfOne becomes the largest lease count that any single login or computer has under each
  // rule.
  for (const Names* names : {&byLogin_, &byComputer_}) {
    names->forEach([&](std::string_view, std::uint32_t first) {
      for (std::uint32_t cell = first; cell != noCell; cell = cells_[cell].next) {
        std::uint64_t& most = holdings[cells_[cell].rule].mostOfOne;
        most = std::max(most, static_cast<std::uint64_t>(cells_[cell].leases));
      }
    });
  }
  return holdings;
}

}  // namespace vorn::policy
