// A seat policy as read from its file: the named groups of logins, computer names and
// client addresses, and the rules, in the order they were written. It is the parsed
// form that grants are judged by: every name is already normalised (logins and
// computer names in ASCII lower case), every address already a range, and every group
// a rule names already resolved to its index in `groups`, so judging a grant needs no
// lookup by name and meets no error.
//
// Logins and computer names are what clients say they are; only the client address
// is observed by the server.
// Values; thread-safe to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy/address_range.h"

namespace vorn::policy {

// A login or computer name as a policy compares it: ASCII letters in lower case, as
// Windows compares them; other characters as they are.
inline void lowerAsciiInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

inline std::string lowerAscii(std::string text) {
  lowerAsciiInPlace(text);
  return text;
}

enum class GroupKind { users, hosts, addresses };

struct Group {
  GroupKind kind = GroupKind::users;
  std::string name;                  // as written; group names are compared exactly
  std::vector<std::string> members;  // users and hosts: lower case, each once
  std::vector<AddressRange> ranges;  // addresses
  int line = 0;                      // of its definition
};

// Whom a rule is about.
enum class SubjectKind {
  everyone,      // no subject: only after EACH_USER or EACH_HOST
  user,          // one login
  host,          // one computer name
  address,       // one address or range
  userGroup,     // GROUP
  hostGroup,     // HOST_GROUP
  addressGroup,  // ADDRESS_GROUP
};

struct Subject {
  SubjectKind kind = SubjectKind::everyone;
  std::string name;                 // user, host: lower case; groups: the group's name
  std::optional<AddressRange> address;  // address: its range
  std::size_t group = 0;            // the groups: the index in Policy::groups

  friend bool operator==(const Subject& a, const Subject& b) {
    return a.kind == b.kind && a.name == b.name && a.address == b.address;
  }
};

enum class RuleKind {
  reserve,  // RESERVE n: n tokens held for the subject alone
  max,      // MAX n: the subject's total, or each one's with EACH_USER / EACH_HOST
  include,  // INCLUDE: once any is given, only the included may have tokens
  exclude,  // EXCLUDE: never these
};

// Whom a MAX counts separately: the subject as a whole, or each login or computer in it.
enum class Counted { together, eachUser, eachHost };

struct Rule {
  RuleKind kind = RuleKind::max;
  std::uint32_t count = 0;  // RESERVE, MAX
  Counted counted = Counted::together;
  Subject subject;
  int line = 0;      // 1-based
  int column = 0;    // 1-based, of its keyword
  std::string text;  // the rule's words as written, one blank between them, no comment

  // How a refusal names it: `MAX 5 HOST_GROUP lab (line 6)`.
  std::string name() const { return text + " (line " + std::to_string(line) + ")"; }
};

struct Policy {
  std::vector<Group> groups;
  std::vector<Rule> rules;

  // The tokens the RESERVE rules hold together.
  std::uint64_t reservedTokens() const {
    std::uint64_t sum = 0;
    for (const Rule& rule : rules) {
      if (rule.kind == RuleKind::reserve) sum += rule.count;
    }
    return sum;
  }
};

}  // namespace vorn::policy
