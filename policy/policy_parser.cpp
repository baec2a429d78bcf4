/*
 * Turns a policy's text into a ParsedPolicy: its groups, its rules and every fault found, sorted
 * by line and then column. run() strips a UTF-8 byte order mark and splits each line into the
 * reused line_. The first pass reads group lines and keeps views of the other lines; the second
 * pass reads those as rules, so a rule can resolve a group defined further down. A bad line,
 * member or rule is reported and reading goes on, so one run reports all faults.
 * checkExcludedSubjects() then looks across the finished rules, and places_ stays index for index
 * beside policy.rules.
 */
#include "policy/policy_parser.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "log/visible_text.h"
#include "policy/name_table.h"
#include "policy/policy_line.h"

namespace vorn::policy {
namespace {

constexpr char subjectWordsText[] = "USER, HOST, ADDRESS, GROUP, HOST_GROUP or ADDRESS_GROUP";

std::string quotedWord(std::string_view text) { return "\"" + visibleText(text) + "\""; }

// The column just after `word`, where a missing next word is reported.
int columnAfter(const PolicyWord& word) {
  // Each byte that does not continue a UTF-8 sequence is counted as a character, and a quoted word
  // adds two for its quotes. For example, "lab 1" in quotes at column 5 has 5 characters, so the
  // next word is expected at column 12.
  int characters = 0;
  for (unsigned char c : word.text) {
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return word.column + characters + (word.quoted ? 2 : 0);
}

std::optional<GroupKind> groupKindOf(std::string_view keyword) {
  if (keyword == "GROUP") return GroupKind::users;
  if (keyword == "HOST_GROUP") return GroupKind::hosts;
  if (keyword == "ADDRESS_GROUP") return GroupKind::addresses;
  return std::nullopt;
}

const char* keywordOf(GroupKind kind) {
  switch (kind) {
    case GroupKind::users: return "GROUP";
    case GroupKind::hosts: return "HOST_GROUP";
    case GroupKind::addresses: return "ADDRESS_GROUP";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::optional<RuleKind> ruleKindOf(std::string_view keyword) {
  if (keyword == "RESERVE") return RuleKind::reserve;
  if (keyword == "MAX") return RuleKind::max;
  if (keyword == "INCLUDE") return RuleKind::include;
  if (keyword == "EXCLUDE") return RuleKind::exclude;
  return std::nullopt;
}

// Used only to word the error for INCLUDE or EXCLUDE followed by a count. A sign, digits, dots and
// commas all pass, so "-1", "2.5" and "1,000" are each taken as an attempted number.
bool looksLikeNumber(std::string_view word) {
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == ',';
  });
}

// The rule's words as written, one blank between them: how a refusal names the rule.
std::string ruleText(const std::vector<PolicyWord>& words) {
  // Quoted words get their quotes back, so the rule's name shows a name containing blanks as it
  // was written.
  std::string text;
  for (const PolicyWord& word : words) {
    if (!text.empty()) text += ' ';
    if (word.quoted) text += '"';
    text += word.text;
    if (word.quoted) text += '"';
  }
  return text;
}

// Where each rule's parts were written, for the checks made once every rule is read.
struct RulePlace {
  int countColumn = 0;
  int subjectColumn = 0;
};

class Parser {
 public:
  ParsedPolicy run(std::string_view text) {
    const std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, byteOrderMark.size()) == byteOrderMark) text.remove_prefix(byteOrderMark.size());
    // The groups first, so that a rule may name a group defined after it. Each line is
    // split into the same PolicyLine, whose memory a group of many names would
    // otherwise take again for every line; the rules' lines, short, are split again.
    std::vector<NumberedLine> ruleLines;
    // ruleLines keeps views into `text`, which outlives run(). A line that fails to split is
    // neither a group nor a rule.
    forEachLine(text, [&](std::string_view line, int number) {
      splitPolicyLine(line, number, line_);
      if (line_.error) {
        fail(*line_.error);
      } else if (!line_.words.empty()) {
        if (groupKindOf(line_.words[0].text)) {
          readGroup(line_, number);
        } else {
          ruleLines.push_back({line, number});
        }
      }
    });
    // Each rule line is split again because line_ now holds the last line split. These lines had
    // no split error in the first pass, so none is checked here.
    for (const NumberedLine& line : ruleLines) {
      splitPolicyLine(line.text, line.number, line_);
      readRule(line_, line.number);
    }
    checkExcludedSubjects();
    // A stable sort keeps faults with the same line and column in the order they were found. It
    // also moves the faults from checkExcludedSubjects back among those of their lines.
    std::stable_sort(result_.errors.begin(), result_.errors.end());
    return std::move(result_);
  }

 private:
  struct NumberedLine {
    std::string_view text;
    int number = 0;
  };

  // Calls `visit(line, number)` for each line of `text`, without its line end.
  template <typename Visit>
  static void forEachLine(std::string_view text, Visit visit) {
    std::size_t start = 0;
    int number = 1;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      visit(line, number);
      start = end + 1;
      ++number;
    }
  }

  void fail(PolicyError error) { result_.errors.push_back(std::move(error)); }
  void fail(int line, int column, std::string message) {
    result_.errors.push_back(PolicyError{line, column, std::move(message)});
  }

  void readGroup(const PolicyLine& line, int number) {
    const std::vector<PolicyWord>& words = line.words;
    const GroupKind kind = *groupKindOf(words[0].text);
    const char* keyword = keywordOf(kind);
    // An unquoted word is never empty, so an empty name here can only be a quoted "".
    if (words.size() < 2 || words[1].text.empty()) {
      fail(number, words.size() < 2 ? columnAfter(words[0]) : words[1].column,
           std::string("expected the group's name after ") + keyword);
      return;
    }
    const PolicyWord& name = words[1];
    // Names are compared exactly, so "Lab" and "lab" are two groups. A repeated name is refused
    // and not stored, so rules resolve to the first definition.
    for (const Group& other : result_.policy.groups) {
      if (other.name == name.text) {
        fail(number, name.column,
             "group " + quotedWord(name.text) + " is already defined on line " +
                 std::to_string(other.line) + "; expected a name of its own");
        return;
      }
    }
    Group group;
    group.kind = kind;
    group.name = name.text;
    group.line = number;
    // An empty group is reported but still defined below.
    if (words.size() < 3) {
      fail(number, columnAfter(name),
           "the group " + quotedWord(name.text) + " is empty: expected its " +
               (kind == GroupKind::users   ? "logins"
                : kind == GroupKind::hosts ? "computer names"
                                           : "addresses") +
               " after its name");
    }
    // Members seen, to keep each once: a group may hold tens of thousands, so the
    // tables and the lists are sized once, and names are kept in a table that does not
    // allocate for each.
    std::unordered_set<std::string> rangesSeen;
    // insert() returns the existing value for a name it already holds, so a growing size is the
    // sign of a first occurrence. For example, "Alice" and "alice" are kept once, as "alice". Both
    // reserves rely on words.size() being at least 2, which the early return ensures.
    NameTable<bool> namesSeen;
    if (kind == GroupKind::addresses) {
      rangesSeen.reserve(words.size());
    } else {
      namesSeen.reserve(words.size());
    }
    if (kind == GroupKind::addresses) {
      group.ranges.reserve(words.size() - 2);
    } else {
      group.members.reserve(words.size() - 2);
    }
    for (std::size_t i = 2; i < words.size(); ++i) {
      const PolicyWord& member = words[i];
      if (kind == GroupKind::addresses) {
        std::string error;
        const std::optional<AddressRange> range = AddressRange::parse(member.text, error);
        if (!range) {
          fail(number, member.column, visibleText(error));
        } else if (rangesSeen.insert(range->text()).second) {
          group.ranges.push_back(*range);
        }
        continue;
      }
      if (member.text.empty()) {
        fail(number, member.column,
             kind == GroupKind::users ? "expected a login, not an empty name"
                                      : "expected a computer name, not an empty name");
        continue;
      }
      std::string normal = lowerAscii(std::string(member.text));
      const std::size_t seenBefore = namesSeen.size();
      namesSeen.insert(normal, true);
      if (namesSeen.size() > seenBefore) group.members.push_back(std::move(normal));
    }
    // A group with a bad member is still defined, so that the rules naming it are not
    // also reported as naming an unknown group.
    result_.policy.groups.push_back(std::move(group));
  }

  // The count at `words[at]` into `count`; false after reporting it.
  bool readCount(const PolicyLine& line, int number, std::size_t at, std::uint32_t& count) {
    const std::vector<PolicyWord>& words = line.words;
    // The bound is largestCount, the same constant the too-large message quotes.
    const std::string expected = "a count, a whole number from 0 to " + std::to_string(largestCount);
    if (at >= words.size()) {
      fail(number, columnAfter(words[at - 1]), "expected " + expected + " after " + std::string(words[0].text));
      return false;
    }
    const PolicyWord& word = words[at];
    const bool digits = !word.text.empty() &&
                        std::all_of(word.text.begin(), word.text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      fail(number, word.column, "expected " + expected + ", not " + quotedWord(word.text));
      return false;
    }
    // Each step clamps at largestCount + 1, so a long run of digits cannot overflow; any larger
    // count stays one above the limit and is refused. Leading zeros pass here, so "007" reads as
    // 7.
    std::uint64_t value = 0;
    for (char c : word.text) {
      value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), largestCount + 1ULL);
    }
    if (value > largestCount) {
      fail(number, word.column,
           "the count " + visibleText(word.text) + " is too large: expected at most " +
               std::to_string(largestCount) + ", the largest pool");
      return false;
    }
    count = static_cast<std::uint32_t>(value);
    return true;
  }

  // The subject at `words[at]` and the name after it into `subject`; false after
  // reporting it. The name's group is resolved.
  bool readSubject(const PolicyLine& line, int number, std::size_t at, Subject& subject) {
    const std::vector<PolicyWord>& words = line.words;
    const PolicyWord& word = words[at];
    const std::string keyword(word.text);
    const char* nameWanted = nullptr;
    if (keyword == "USER") {
      subject.kind = SubjectKind::user;
      nameWanted = "a login";
    } else if (keyword == "HOST") {
      subject.kind = SubjectKind::host;
      nameWanted = "a computer name";
    } else if (keyword == "ADDRESS") {
      subject.kind = SubjectKind::address;
      nameWanted = "an address or CIDR range";
    } else if (const std::optional<GroupKind> kind = groupKindOf(keyword)) {
      subject.kind = *kind == GroupKind::users   ? SubjectKind::userGroup
                     : *kind == GroupKind::hosts ? SubjectKind::hostGroup
                                                 : SubjectKind::addressGroup;
      nameWanted = "a group's name";
    } else {
      fail(number, word.column, std::string("expected a subject (") + subjectWordsText + "), not " +
                                    quotedWord(keyword));
      return false;
    }
    // Callers pass only `at` < words.size(), so only the name after the subject keyword can be
    // missing.
    if (at + 1 >= words.size() || words[at + 1].text.empty()) {
      fail(number, at + 1 >= words.size() ? columnAfter(word) : words[at + 1].column,
           std::string("expected ") + nameWanted + " after " + keyword);
      return false;
    }
    const PolicyWord& name = words[at + 1];
    switch (subject.kind) {
      case SubjectKind::user:
      case SubjectKind::host:
        // Logins and computer names are lowered to match the group members, and need no lookup.
        subject.name = lowerAscii(std::string(name.text));
        return true;
      case SubjectKind::address: {
        std::string error;
        subject.address = AddressRange::parse(name.text, error);
        if (!subject.address) fail(number, name.column, visibleText(error));
        // The name holds the canonical text, or stays empty when the range is refused.
        subject.name = subject.address ? subject.address->text() : "";
        return subject.address.has_value();
      }
      default:
        break;
    }
    // All groups were read in the first pass, so every group defined anywhere in the file is
    // found. find_if returns the single stored group of that name.
    subject.name = name.text;
    const std::vector<Group>& groups = result_.policy.groups;
    const auto found = std::find_if(groups.begin(), groups.end(),
                                    [&](const Group& group) { return group.name == name.text; });
    if (found == groups.end()) {
      fail(number, name.column,
           "unknown group " + quotedWord(name.text) + ": expected a group that a " + keyword +
               " line defines");
      return false;
    }
    // Both operands compare by content (std::string against const char*). For example, "GROUP lab"
    // where lab is a HOST_GROUP is reported with lab's line.
    if (keywordOf(found->kind) != keyword) {
      fail(number, name.column,
           quotedWord(name.text) + " is a " + keywordOf(found->kind) + " (line " +
               std::to_string(found->line) + "), not a " + keyword);
      return false;
    }
    subject.group = static_cast<std::size_t>(found - groups.begin());
    return true;
  }

  void readRule(const PolicyLine& line, int number) {
    const std::vector<PolicyWord>& words = line.words;
    // words is never empty here, since run() queues only lines with words.
    const std::optional<RuleKind> kind = ruleKindOf(words[0].text);
    if (!kind) {
      fail(number, words[0].column,
           "unknown keyword " + quotedWord(words[0].text) +
               ": expected GROUP, HOST_GROUP, ADDRESS_GROUP, RESERVE, MAX, INCLUDE or EXCLUDE "
               "(keywords are in capitals)");
      return;
    }
    Rule rule;
    rule.kind = *kind;
    rule.line = number;
    rule.column = words[0].column;
    rule.text = ruleText(words);
    RulePlace place;
    std::size_t at = 1;
    // Only RESERVE and MAX read a count, and RESERVE must be at least 1.
    const bool counts = *kind == RuleKind::reserve || *kind == RuleKind::max;
    if (counts) {
      if (!readCount(line, number, at, rule.count)) return;
      place.countColumn = words[at].column;
      if (*kind == RuleKind::reserve && rule.count == 0) {
        fail(number, words[at].column, "RESERVE 0 holds no token and can never apply: expected a count of 1 or more");
        return;
      }
      ++at;
    } else if (at < words.size() && looksLikeNumber(words[at].text)) {
      fail(number, words[at].column,
           std::string(words[0].text) + " takes no count, as it applies to every token: expected a subject (" +
               subjectWordsText + ")");
      return;
    }
    // For example, "MAX 2 EACH_USER" may end there with the subject `everyone`, while "MAX 2
    // EACH_USER GROUP lab" counts each login in lab on its own.
    if (at < words.size() && (words[at].text == "EACH_USER" || words[at].text == "EACH_HOST")) {
      if (*kind != RuleKind::max) {
        fail(number, words[at].column, std::string(words[at].text) + " goes with MAX only");
        return;
      }
      rule.counted = words[at].text == "EACH_USER" ? Counted::eachUser : Counted::eachHost;
      ++at;
    }
    // Only a MAX with EACH_USER or EACH_HOST may end without a subject. An EXCLUDE therefore
    // always has one, which the later check relies on.
    if (at >= words.size()) {
      if (rule.counted == Counted::together) {
        fail(number, columnAfter(words[at - 1]),
             "expected a subject after " + std::string(words[at - 1].text) + " (" + subjectWordsText + ")");
        return;
      }
    } else {
      place.subjectColumn = words[at].column;
      if (!readSubject(line, number, at, rule.subject)) return;
      // The subject keyword and its name take two words. A word left over is most often an
      // unquoted name containing a blank.
      at += 2;
    }
    if (at < words.size()) {
      fail(number, words[at].column,
           "unexpected " + quotedWord(words[at].text) + " after the end of the rule; put a name "
           "with blanks in double quotes");
      return;
    }
    // Both are pushed only on success, so places_[i] always describes rules[i].
    result_.policy.rules.push_back(std::move(rule));
    places_.push_back(place);
  }

  // A rule on a subject that an EXCLUDE refuses outright never gives anyone a token.
  void checkExcludedSubjects() {
    // For each EXCLUDE, every non-EXCLUDE rule is compared with it. operator== ignores `counted`,
    // so "MAX 3 EACH_USER GROUP lab" matches "EXCLUDE GROUP lab". A matching rule always has a
    // subject, so its subjectColumn is set.
    const std::vector<Rule>& rules = result_.policy.rules;
    for (const Rule& exclude : rules) {
      if (exclude.kind != RuleKind::exclude) continue;
      for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (rule.kind == RuleKind::exclude || !(rule.subject == exclude.subject)) continue;
        fail(rule.line, places_[i].subjectColumn,
             "this rule can never apply: " + visibleText(exclude.name()) + " refuses its subject every token");
      }
    }
  }

  // line_ is shared by both passes and by readGroup and readRule through their parameter.
  PolicyLine line_;  // the line being read
  std::vector<RulePlace> places_;  // beside result_.policy.rules
  ParsedPolicy result_;
};

}  // namespace

// A fresh Parser is used for each call, since run() moves result_ out.
ParsedPolicy parsePolicy(std::string_view text) { return Parser().run(text); }

}  // namespace vorn::policy
