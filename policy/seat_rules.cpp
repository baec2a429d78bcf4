#include "policy/seat_rules.h"

#include <algorithm>

namespace vorn::policy {
namespace {

void addTo(RuleList& list, std::uint32_t rule) {
  // Rules are indexed in file order, so a rule already listed is the last one.
  if (list.empty() || list.back() != rule) list.push_back(rule);
}

void addAll(RuleList& rules, const RuleList* found) {
  if (found != nullptr) rules.insert(rules.end(), found->begin(), found->end());
}

}  // namespace

SeatRules::SeatRules(Policy policy, std::string text) : policy_(std::move(policy)), text_(std::move(text)) {
  for (std::uint32_t rule = 0; rule < policy_.rules.size(); ++rule) indexRule(rule);
}

void SeatRules::indexRule(std::uint32_t index) {
  const Rule& rule = policy_.rules[index];
  if (rule.kind == RuleKind::include && firstInclude_ < 0) firstInclude_ = static_cast<int>(index);
  const Subject& subject = rule.subject;
  const auto indexRange = [&](const AddressRange& range) {
    if (range.isSingleAddress()) {
      addTo(bySingleAddress_[range.first().bytes], index);
    } else {
      ranges_.emplace_back(range, index);
    }
  };
  switch (subject.kind) {
    case SubjectKind::everyone: everyone_.push_back(index); break;
    case SubjectKind::user: addTo(byLogin_[subject.name], index); break;
    case SubjectKind::host: addTo(byComputer_[subject.name], index); break;
    case SubjectKind::address: indexRange(*subject.address); break;
    case SubjectKind::userGroup:
      for (const std::string& login : policy_.groups[subject.group].members) addTo(byLogin_[login], index);
      break;
    case SubjectKind::hostGroup:
      for (const std::string& computer : policy_.groups[subject.group].members) {
        addTo(byComputer_[computer], index);
      }
      break;
    case SubjectKind::addressGroup:
      for (const AddressRange& range : policy_.groups[subject.group].ranges) indexRange(range);
      break;
  }
}

void SeatRules::match(const Client& client, RuleList& rules) const {
  rules.clear();
  if (policy_.rules.empty()) return;
  const auto find = [](const Index& index, std::string_view name) -> const RuleList* {
    if (name.empty() || index.empty()) return nullptr;
    const auto found = index.find(lowerAscii(std::string(name)));
    return found == index.end() ? nullptr : &found->second;
  };
  addAll(rules, find(byLogin_, client.login));
  addAll(rules, find(byComputer_, client.computer));
  if (!bySingleAddress_.empty() || !ranges_.empty()) {
    if (const std::optional<IpAddress> address = parseIpAddress(client.address)) {
      if (const auto found = bySingleAddress_.find(address->bytes); found != bySingleAddress_.end()) {
        addAll(rules, &found->second);
      }
      for (const auto& [range, rule] : ranges_) {
        if (range.contains(*address)) rules.push_back(rule);
      }
    }
  }
  addAll(rules, &everyone_);
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
  // A MAX counted by a field the client lacks does not apply to it.
  rules.erase(std::remove_if(rules.begin(), rules.end(),
                             [&](std::uint32_t index) {
                               const Counted counted = policy_.rules[index].counted;
                               return (counted == Counted::eachUser && client.login.empty()) ||
                                      (counted == Counted::eachHost && client.computer.empty());
                             }),
              rules.end());
}

std::string SeatRules::countedName(const Rule& rule, const Client& client) const {
  return lowerAscii(std::string(rule.counted == Counted::eachHost ? client.computer : client.login));
}

}  // namespace vorn::policy
