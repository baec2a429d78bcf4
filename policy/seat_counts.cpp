#include "policy/seat_counts.h"

#include <algorithm>

namespace vorn::policy {

SeatCounts::SeatCounts() : SeatCounts(std::make_shared<SeatRules>(Policy{}, std::string())) {}

SeatCounts::SeatCounts(std::shared_ptr<const SeatRules> rules)
    : rules_(std::move(rules)),
      held_(rules_->policy().rules.size(), 0),
      heldByName_(rules_->policy().rules.size()),
      honoured_(rules_->policy().rules.size(), 0) {}

void SeatCounts::add(const Client& client) { change(client, 1); }

void SeatCounts::remove(const Client& client) { change(client, -1); }

void SeatCounts::addJudged(const Client& client) {
  if (!rules_->empty()) changeMatched(client, 1);
}

void SeatCounts::change(const Client& client, int by) {
  if (rules_->empty()) return;
  rules_->match(client, matched_, scratch_);
  changeMatched(client, by);
}

void SeatCounts::changeMatched(const Client& client, int by) {
  const std::vector<Rule>& rules = rules_->policy().rules;
  bool drawsOnReservation = false;
  for (const std::uint32_t index : matched_) {
    const Rule& rule = rules[index];
    if (rule.kind == RuleKind::reserve) {
      // A lease draws on the first reservation that applies to it alone.
      if (drawsOnReservation) continue;
      drawsOnReservation = true;
      const std::int64_t unusedBefore = unusedOf(index);
      held_[index] += by;
      unusedReserved_ += unusedOf(index) - unusedBefore;
      continue;
    }
    held_[index] += by;
    if (rule.counted != Counted::together) {
      auto& byName = heldByName_[index];
      SeatRules::countedName(rule, client, scratch_);
      const auto found = byName.find(scratch_);
      if (found == byName.end()) {
        if (by > 0) byName.emplace(scratch_, by);
      } else if ((found->second += by) <= 0) {
        // Names leave with their last lease, so that names clients only claimed once
        // do not pile up.
        byName.erase(found);
      }
    }
  }
}

std::int64_t SeatCounts::unusedOf(std::uint32_t reserve) const {
  return std::max<std::int64_t>(0, honoured_[reserve] - held_[reserve]);
}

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

Verdict SeatCounts::judge(const Client& client, std::int64_t poolSize, std::int64_t leasesOut) {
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
  if (rules_->hasInclude() && !firstMatched(RuleKind::include)) {
    return {false, rules_->firstInclude()};
  }
  if (leasesOut < poolSize) {
    const std::optional<std::uint32_t> reservation = firstMatched(RuleKind::reserve);
    const bool takesReserved = reservation && unusedOf(*reservation) > 0;
    if (!takesReserved && leasesOut + 1 + unusedReserved_ > poolSize) {
      for (std::uint32_t index = 0; index < rules.size(); ++index) {
        if (rules[index].kind == RuleKind::reserve && index != reservation && unusedOf(index) > 0) {
          return {false, index};
        }
      }
    }
  }
  for (const std::uint32_t index : matched_) {
    const Rule& rule = rules[index];
    if (rule.kind != RuleKind::max) continue;
    std::int64_t holds = held_[index];
    if (rule.counted != Counted::together) {
      const auto& byName = heldByName_[index];
      SeatRules::countedName(rule, client, scratch_);
      const auto found = byName.find(scratch_);
      holds = found == byName.end() ? 0 : found->second;
    }
    if (holds + 1 > static_cast<std::int64_t>(rule.count)) return {false, index};
  }
  return {leasesOut < poolSize, std::nullopt};
}

std::int64_t SeatCounts::heldFor(std::uint32_t rule, const Client& client) {
  const Rule& counted = rules_->policy().rules[rule];
  if (counted.kind != RuleKind::max || counted.counted == Counted::together) return held_[rule];
  SeatRules::countedName(counted, client, scratch_);
  const auto& byName = heldByName_[rule];
  const auto found = byName.find(scratch_);
  return found == byName.end() ? 0 : found->second;
}

std::vector<RuleHolding> SeatCounts::holdings(std::int64_t poolSize) {
  usePoolSize(poolSize);
  const std::vector<Rule>& rules = rules_->policy().rules;
  std::vector<RuleHolding> holdings(rules.size());
  for (std::uint32_t index = 0; index < rules.size(); ++index) {
    holdings[index].tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(0, held_[index]));
    holdings[index].honoured = static_cast<std::uint64_t>(honoured_[index]);
    for (const auto& [name, count] : heldByName_[index]) {
      holdings[index].mostOfOne = std::max(holdings[index].mostOfOne, static_cast<std::uint64_t>(count));
    }
  }
  return holdings;
}

}  // namespace vorn::policy
