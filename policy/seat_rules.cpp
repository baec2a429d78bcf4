#include "policy/seat_rules.h"

#include <algorithm>
#include <cstring>

namespace vorn::policy {
namespace {

void addAll(RuleList& rules, const RuleList* found) {
  if (found != nullptr) rules.insert(rules.end(), found->begin(), found->end());
}

}  // namespace

SeatRules::SeatRules(Policy policy, std::string text) : policy_(std::move(policy)), text_(std::move(text)) {
  // The rules that name each group, so that each member of a group is indexed once
  // however many rules name the group: groups are large, and their rules several.
  std::vector<RuleList> rulesOfGroup(policy_.groups.size());
  std::size_t logins = 0, computers = 0;
  for (std::uint32_t index = 0; index < policy_.rules.size(); ++index) {
    const Rule& rule = policy_.rules[index];
    if (rule.kind == RuleKind::include && firstInclude_ < 0) firstInclude_ = static_cast<int>(index);
    const Subject& subject = rule.subject;
    switch (subject.kind) {
      case SubjectKind::everyone: everyone_.push_back(index); break;
      case SubjectKind::user: ++logins; break;
      case SubjectKind::host: ++computers; break;
      case SubjectKind::address: break;
      case SubjectKind::userGroup:
      case SubjectKind::hostGroup:
      case SubjectKind::addressGroup: rulesOfGroup[subject.group].push_back(index); break;
    }
  }
  for (std::size_t group = 0; group < policy_.groups.size(); ++group) {
    if (rulesOfGroup[group].empty()) continue;
    const Group& named = policy_.groups[group];
    if (named.kind == GroupKind::users) logins += named.members.size();
    if (named.kind == GroupKind::hosts) computers += named.members.size();
  }
  // Sized once: a policy may name a hundred thousand logins.
  byLogin_.reserve(logins);
  byComputer_.reserve(computers);
  // Which of lists_ are a group's, shared by its members: a member with more rules than
  // its group's gets a list of its own, a copy, so that its rules never reach the
  // other members.
  std::vector<bool> shared;
  // Gives `name` the `rules` as well: its group's list `groupList` when it has none
  // yet, else a list of its own with them added.
  const auto addRules = [&](Index& index, const std::string& name, const RuleList& rules,
                            std::optional<std::uint32_t> groupList) {
    std::uint32_t& list = index.insert(name, noList);
    if (list == noList && groupList) {
      list = *groupList;
      return;
    }
    if (list == noList || shared[list]) {
      RuleList own = list == noList ? RuleList() : lists_[list];
      list = static_cast<std::uint32_t>(lists_.size());
      lists_.push_back(std::move(own));
      shared.push_back(false);
    }
    lists_[list].insert(lists_[list].end(), rules.begin(), rules.end());
  };
  for (std::size_t group = 0; group < policy_.groups.size(); ++group) {
    const RuleList& rules = rulesOfGroup[group];
    if (rules.empty()) continue;
    const Group& named = policy_.groups[group];
    if (named.kind == GroupKind::addresses) {
      for (const AddressRange& range : named.ranges) indexRange(range, rules);
      continue;
    }
    const auto groupList = static_cast<std::uint32_t>(lists_.size());
    lists_.push_back(rules);
    shared.push_back(true);
    Index& index = named.kind == GroupKind::users ? byLogin_ : byComputer_;
    for (const std::string& member : named.members) addRules(index, member, rules, groupList);
  }
  for (std::uint32_t index = 0; index < policy_.rules.size(); ++index) {
    const Subject& subject = policy_.rules[index].subject;
    if (subject.kind == SubjectKind::user) addRules(byLogin_, subject.name, {index}, std::nullopt);
    if (subject.kind == SubjectKind::host) addRules(byComputer_, subject.name, {index}, std::nullopt);
    if (subject.kind == SubjectKind::address) indexRange(*subject.address, {index});
  }
}

std::size_t SeatRules::AddressHash::operator()(const std::array<std::uint8_t, 16>& bytes) const {
  // The two halves mixed by a multiplication: the addresses are the policy's own, not
  // chosen to collide, and a grant hashes one per prefix length in use.
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, bytes.data(), sizeof high);
  std::memcpy(&low, bytes.data() + sizeof high, sizeof low);
  const std::uint64_t hash = (high ^ (low * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

void SeatRules::indexRange(const AddressRange& range, const RuleList& rules) {
  const int bits = range.mappedPrefixLength();
  const bool v4Only = range.first().isV4;
  auto table = std::find_if(byPrefix_.begin(), byPrefix_.end(), [&](const PrefixTable& each) {
    return each.bits == bits && each.v4Only == v4Only;
  });
  if (table == byPrefix_.end()) table = byPrefix_.insert(byPrefix_.end(), PrefixTable{bits, v4Only, {}});
  RuleList& listed = table->rules[range.first().bytes];
  listed.insert(listed.end(), rules.begin(), rules.end());
}

void SeatRules::match(const Client& client, RuleList& rules, std::string& scratch) const {
  rules.clear();
  if (policy_.rules.empty()) return;
  const auto find = [this, &scratch](const Index& index, std::string_view name) -> const RuleList* {
    if (name.empty() || index.size() == 0) return nullptr;
    scratch.assign(name);
    lowerAsciiInPlace(scratch);
    const std::uint32_t* list = index.find(scratch);
    return list == nullptr ? nullptr : &lists_[*list];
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

void SeatRules::prefetch(const Client& client, std::string& scratch) const {
  for (const auto& [index, name] : {std::pair{&byLogin_, client.login}, std::pair{&byComputer_, client.computer}}) {
    if (name.empty() || index->size() == 0) continue;
    scratch.assign(name);
    lowerAsciiInPlace(scratch);
    index->prefetch(scratch);
  }
}

void SeatRules::countedName(const Rule& rule, const Client& client, std::string& name) {
  name.assign(rule.counted == Counted::eachHost ? client.computer : client.login);
  lowerAsciiInPlace(name);
}

}  // namespace vorn::policy
