// A seat policy made ready for judging grants: indexes from a login, a computer name and
// a client address to the rules about them, so that finding the rules that apply to a
// client costs a few lookups, whatever the number of rules and the size of the groups.
//
// A rule applies to a client when its subject names the client, and, for a MAX counted
// EACH_USER or EACH_HOST, when the client has a login or a computer name to count by. A
// rule about a field the client lacks never applies to it: a request that names no
// computer (the first version of the protocol) is in no HOST or HOST_GROUP subject.
// Logins and computer names are compared without regard to ASCII case.
//
// Immutable once made; thread-safe to share.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/name_table.h"
#include "policy/policy.h"

namespace vorn::policy {

// Who asks for a token, as a grant names them.
struct Client {
  std::string_view login;
  std::string_view computer;  // empty: the request named none
  std::string_view address;   // the connection's peer, as the server's socket gives it
};

// The rules that apply to one client, as indexes into Policy::rules, in file order.
using RuleList = std::vector<std::uint32_t>;

class SeatRules {
 public:
  // `policy` parsed from `text`, which is kept to be shown and stored as written.
  SeatRules(Policy policy, std::string text);

  const Policy& policy() const { return policy_; }
  const std::string& text() const { return text_; }
  bool empty() const { return policy_.rules.empty(); }
  bool hasInclude() const { return firstInclude_ >= 0; }
  // The first INCLUDE in file order, the one named when a client is in none.
  std::uint32_t firstInclude() const { return static_cast<std::uint32_t>(firstInclude_); }

  // Sets `rules` to the rules that apply to `client`; `scratch` is the caller's, so
  // that a lookup need not allocate.
  void match(const Client& client, RuleList& rules, std::string& scratch) const;

  // Fetches ahead what match() of `client` reads first, for a caller about to match
  // many clients in turn (see NameTable::prefetch).
  void prefetch(const Client& client, std::string& scratch) const;

  // Sets `name` to what a MAX counted EACH_USER or EACH_HOST counts `client` by: its
  // login or computer name in lower case.
  static void countedName(const Rule& rule, const Client& client, std::string& name);

 private:
  // By login or computer name in lower case: its list of the rules about it in lists_,
  // in no order (match() sorts what it gathers).
  using Index = NameTable<std::uint32_t>;
  static constexpr std::uint32_t noList = UINT32_MAX;
  struct AddressHash {
    std::size_t operator()(const std::array<std::uint8_t, 16>& bytes) const;
  };
  // The address ranges of one prefix length (over the 16-byte form), by their first
  // address: an address is looked up once for each prefix length in use.
  struct PrefixTable {
    int bits = 0;
    bool v4Only = false;  // IPv4 ranges, which hold IPv4 addresses alone
    std::unordered_map<std::array<std::uint8_t, 16>, RuleList, AddressHash> rules;
  };
  // Lists `rules` under `range` in the table of its prefix length.
  void indexRange(const AddressRange& range, const RuleList& rules);

  Policy policy_;
  std::string text_;
  Index byLogin_;
  Index byComputer_;
  // The lists of the indexes: the members of a group share their group's, so that a
  // large group costs one list.
  std::vector<RuleList> lists_;
  std::vector<PrefixTable> byPrefix_;
  RuleList everyone_;  // MAX EACH_USER and EACH_HOST without a subject
  int firstInclude_ = -1;
};

}  // namespace vorn::policy
