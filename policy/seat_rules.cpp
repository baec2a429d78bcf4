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

std::size_t SeatRules::AddressHash::operator()(const std::array<std::uint8_t, 16>& bytes) const {
  // FNV-1a: the addresses are the policy's own, not chosen to collide.
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return static_cast<std::size_t>(hash);
}

void SeatRules::indexRange(const AddressRange& range, std::uint32_t rule) {
  const int bits = range.mappedPrefixLength();
  const bool v4Only = range.first().isV4;
  auto table = std::find_if(byPrefix_.begin(), byPrefix_.end(), [&](const PrefixTable& each) {
    return each.bits == bits && each.v4Only == v4Only;
  });
  if (table == byPrefix_.end()) table = byPrefix_.insert(byPrefix_.end(), PrefixTable{bits, v4Only, {}});
  addTo(table->rules[range.first().bytes], rule);
}

void SeatRules::indexRule(std::uint32_t index) {
  const Rule& rule = policy_.rules[index];
  if (rule.kind == RuleKind::include && firstInclude_ < 0) firstInclude_ = static_cast<int>(index);
  const Subject& subject = rule.subject;
  switch (subject.kind) {
    case SubjectKind::everyone: everyone_.push_back(index); break;
    case SubjectKind::user: addTo(byLogin_[subject.name], index); break;
    case SubjectKind::host: addTo(byComputer_[subject.name], index); break;
    case SubjectKind::address: indexRange(*subject.address, index); break;
    case SubjectKind::userGroup:
      for (const std::string& login : policy_.groups[subject.group].members) addTo(byLogin_[login], index);
      break;
    case SubjectKind::hostGroup:
      for (const std::string& computer : policy_.groups[subject.group].members) {
        addTo(byComputer_[computer], index);
      }
      break;
    case SubjectKind::addressGroup:
      for (const AddressRange& range : policy_.groups[subject.group].ranges) indexRange(range, index);
      break;
  }
}

void SeatRules::match(const Client& client, RuleList& rules, std::string& scratch) const {
  rules.clear();
  if (policy_.rules.empty()) return;
  const auto find = [&scratch](const Index& index, std::string_view name) -> const RuleList* {
    if (name.empty() || index.empty()) return nullptr;
    scratch.assign(name);
    lowerAsciiInPlace(scratch);
    const auto found = index.find(scratch);
    return found == index.end() ? nullptr : &found->second;
  };
  addAll(rules, find(byLogin_, client.login));
  addAll(rules, find(byComputer_, client.computer));
  if (!byPrefix_.empty()) {
    if (const std::optional<IpAddress> address = parseIpAddress(client.address)) {
      for (const PrefixTable& table : byPrefix_) {
        if (table.v4Only && !address->isV4) continue;
        const auto found = table.rules.find(maskedAddress(address->bytes, table.bits));
        if (found != table.rules.end()) addAll(rules, &found->second);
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

void SeatRules::countedName(const Rule& rule, const Client& client, std::string& name) {
  name.assign(rule.counted == Counted::eachHost ? client.computer : client.login);
  lowerAsciiInPlace(name);
}

}  // namespace vorn::policy
