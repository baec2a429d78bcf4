// The policy parser: valid policies and what they parse to, and faulty ones with every
// error each must report, at its line and column.
#include "policy/policy_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "policy/pool_check.h"

namespace vorn::policy {
namespace {

// Names a rule kind as its keyword, for describe. The "?" after the switch covers a value outside
// the four kinds, so every path returns.
std::string kindWord(RuleKind kind) {
  switch (kind) {
    case RuleKind::reserve: return "RESERVE";
    case RuleKind::max: return "MAX";
    case RuleKind::include: return "INCLUDE";
    case RuleKind::exclude: return "EXCLUDE";
  }
  return "?";
}

// Writes a subject as the table expects it. Group subjects show their index into policy.groups and
// that group's name, so a case checks both which group a rule resolved to and its place. The index
// must be valid, and address must be set for an address subject.
std::string subjectWord(const Subject& subject, const Policy& policy) {
  switch (subject.kind) {
    case SubjectKind::everyone: return "everyone";
    case SubjectKind::user: return "user " + subject.name;
    case SubjectKind::host: return "host " + subject.name;
    case SubjectKind::address: return "address " + subject.address->text();
    case SubjectKind::userGroup: return "users #" + std::to_string(subject.group) + " " + policy.groups[subject.group].name;
    case SubjectKind::hostGroup: return "hosts #" + std::to_string(subject.group) + " " + policy.groups[subject.group].name;
    case SubjectKind::addressGroup: return "addresses #" + std::to_string(subject.group) + " " + policy.groups[subject.group].name;
  }
  return "?";
}

// The parsed form written out, one line a group or rule, to compare with a table.
std::string describe(const Policy& policy) {
  // Groups come first, in policy.groups order, then rules in policy.rules order. A group's names
  // print before its address ranges.
  std::ostringstream out;
  for (const Group& group : policy.groups) {
    // Any kind other than users or hosts prints as "addresses".
    out << (group.kind == GroupKind::users ? "users" : group.kind == GroupKind::hosts ? "hosts" : "addresses")
        << " " << group.name << " (line " << group.line << "):";
    for (const std::string& member : group.members) out << " " << member;
    for (const AddressRange& range : group.ranges) out << " " << range.text();
    out << "\n";
  }
  for (const Rule& rule : policy.rules) {
    out << kindWord(rule.kind);
    // Only RESERVE and MAX print a count, so a count kept on INCLUDE or EXCLUDE would not show in
    // the table.
    if (rule.kind == RuleKind::reserve || rule.kind == RuleKind::max) out << " " << rule.count;
    if (rule.counted == Counted::eachUser) out << " each user of";
    if (rule.counted == Counted::eachHost) out << " each host of";
    // After " | " come the rule's own text and column, which error messages use. "  MAX 4\tGROUP
    // ..." gives column 3 because of its two leading blanks.
    out << " " << subjectWord(rule.subject, policy) << " | " << rule.name() << " column " << rule.column << "\n";
  }
  return out.str();
}

// One "line:column: message" line per error, in vector order. No errors gives "", so one string
// comparison checks the count, the order and each place.
std::string errorLines(const std::vector<PolicyError>& errors) {
  std::string text;
  for (const PolicyError& error : errors) {
    text += std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.message + "\n";
  }
  return text;
}

TEST(PolicyParser, ValidPoliciesParseToTheirGroupsAndRules) {
  const struct {
    const char* name;
    const char* text;
    const char* parsed;
  } cases[] = {
      {"empty", "", ""},
      {"comments and blanks only", "# a policy\n\n   \t# nothing yet\n", ""},
      {"every keyword",
       "GROUP design alice bob carol           # logins\n"
       "HOST_GROUP lab pc-01 pc-02             # computers\n"
       "ADDRESS_GROUP vpn 10.8.0.0/16 fd00::/8 # client addresses\n"
       "RESERVE 2 GROUP design\n"
       "MAX 5 HOST_GROUP lab\n"
       "MAX 1 EACH_USER\n"
       "MAX 1 EACH_HOST GROUP design\n"
       "INCLUDE ADDRESS_GROUP vpn\n"
       "EXCLUDE USER mallory\n",
       "users design (line 1): alice bob carol\n"
       "hosts lab (line 2): pc-01 pc-02\n"
       "addresses vpn (line 3): 10.8.0.0/16 fd00::/8\n"
       "RESERVE 2 users #0 design | RESERVE 2 GROUP design (line 4) column 1\n"
       "MAX 5 hosts #1 lab | MAX 5 HOST_GROUP lab (line 5) column 1\n"
       "MAX 1 each user of everyone | MAX 1 EACH_USER (line 6) column 1\n"
       "MAX 1 each host of users #0 design | MAX 1 EACH_HOST GROUP design (line 7) column 1\n"
       "INCLUDE addresses #2 vpn | INCLUDE ADDRESS_GROUP vpn (line 8) column 1\n"
       "EXCLUDE user mallory | EXCLUDE USER mallory (line 9) column 1\n"},
      {"logins and computer names in lower case, each once; group names exact",
       "GROUP Design ALICE alice Bob\nHOST_GROUP Lab PC-01\nMAX 3 USER ÉMILE\nMAX 2 HOST \"PC 7\"\n",
       "users Design (line 1): alice bob\n"
       "hosts Lab (line 2): pc-01\n"
       "MAX 3 user Émile | MAX 3 USER ÉMILE (line 3) column 1\n"
       "MAX 2 host pc 7 | MAX 2 HOST \"PC 7\" (line 4) column 1\n"},
      {"a group used before its definition",
       "RESERVE 1 GROUP late\nGROUP late ann\n",
       "users late (line 2): ann\n"
       "RESERVE 1 users #0 late | RESERVE 1 GROUP late (line 1) column 1\n"},
      {"quotes hold blanks and #, comments end a line",
       "GROUP \"night shift\" \"o#brien\" ann#comment\n  MAX 4\tGROUP \"night shift\"  # four\n",
       "users night shift (line 1): o#brien ann\n"
       "MAX 4 users #0 night shift | MAX 4 GROUP \"night shift\" (line 2) column 3\n"},
      {"single addresses and mapped ones",
       "ADDRESS_GROUP office 192.0.2.7 ::ffff:198.51.100.0/120 2001:db8::/32\nEXCLUDE ADDRESS 203.0.113.0/24\n",
       "addresses office (line 1): 192.0.2.7 198.51.100.0/24 2001:db8::/32\n"
       "EXCLUDE address 203.0.113.0/24 | EXCLUDE ADDRESS 203.0.113.0/24 (line 2) column 1\n"},
      {"Windows line ends and byte order mark",
       "\xEF\xBB\xBFGROUP a ann\r\nMAX 0 GROUP a\r\n",
       "users a (line 1): ann\nMAX 0 users #0 a | MAX 0 GROUP a (line 2) column 1\n"},
      {"largest count", "MAX 1000000 USER ann\n",
       "MAX 1000000 user ann | MAX 1000000 USER ann (line 1) column 1\n"},
  };
  for (const auto& c : cases) {
    const ParsedPolicy parsed = parsePolicy(c.text);
    // Errors are checked apart from the policy, because the policy is complete only when there are
    // none. c.name tells which case failed.
    EXPECT_EQ(errorLines(parsed.errors), "") << c.name;
    EXPECT_EQ(describe(parsed.policy), c.parsed) << c.name;
  }
}

TEST(PolicyParser, ReportsEveryErrorWithItsPlace) {
  const struct {
    const char* name;
    const char* text;
    const char* errors;
  } cases[] = {
      {"unknown keyword", "max 5 USER ann\n",
       "1:1: unknown keyword \"max\": expected GROUP, HOST_GROUP, ADDRESS_GROUP, RESERVE, MAX, "
       "INCLUDE or EXCLUDE (keywords are in capitals)\n"},
      {"missing count", "MAX\n",
       "1:4: expected a count, a whole number from 0 to 1000000 after MAX\n"},
      {"count not a number", "RESERVE two GROUP a\nGROUP a ann\n",
       "1:9: expected a count, a whole number from 0 to 1000000, not \"two\"\n"},
      {"negative count", "MAX -1 USER ann\n",
       "1:5: expected a count, a whole number from 0 to 1000000, not \"-1\"\n"},
      {"fraction", "MAX 1.5 USER ann\n",
       "1:5: expected a count, a whole number from 0 to 1000000, not \"1.5\"\n"},
      {"count too large", "MAX 1000001 USER ann\nMAX 99999999999999999999999 USER bob\n",
       "1:5: the count 1000001 is too large: expected at most 1000000, the largest pool\n"
       "2:5: the count 99999999999999999999999 is too large: expected at most 1000000, the largest pool\n"},
      {"unknown group", "MAX 5 GROUP nobody\n",
       "1:13: unknown group \"nobody\": expected a group that a GROUP line defines\n"},
      {"group of the wrong kind", "HOST_GROUP lab pc-01\nMAX 5 GROUP lab\n",
       "2:13: \"lab\" is a HOST_GROUP (line 1), not a GROUP\n"},
      {"group defined twice, of any kind", "GROUP a ann\nHOST_GROUP a pc\n",
       "2:12: group \"a\" is already defined on line 1; expected a name of its own\n"},
      {"empty group", "ADDRESS_GROUP vpn   # to do\n",
       "1:18: the group \"vpn\" is empty: expected its addresses after its name\n"},
      {"group without a name", "GROUP\n", "1:6: expected the group's name after GROUP\n"},
      {"bad addresses, each", "ADDRESS_GROUP vpn 10.8.0.0/33 10.8.0.1/16 10.8.0.0/16 vpn.example\n",
       "1:19: expected a prefix length from 0 to 32 after the \"/\" of \"10.8.0.0/33\"\n"
       "1:31: \"10.8.0.1/16\" has bits set after its /16 prefix; expected the range's first "
       "address, as in 10.8.0.0/16\n"
       "1:55: expected an IPv4 or IPv6 address or a CIDR range (10.8.0.0/16, fd00::/8), not "
       "\"vpn.example\"\n"},
      {"bad address subject", "EXCLUDE ADDRESS 300.1.1.1\n",
       "1:17: expected an IPv4 or IPv6 address or a CIDR range (10.8.0.0/16, fd00::/8), not "
       "\"300.1.1.1\"\n"},
      {"unterminated quote", "GROUP \"night shift ann\n",
       "1:7: unterminated quote: expected a closing \" on the same line\n"},
      {"quote inside a word", "GROUP a ann\"x\"\n",
       "1:12: expected a blank before the quote: a quote opens a whole word\n"},
      {"missing subject", "MAX 5\nRESERVE 2   # for whom?\n",
       "1:6: expected a subject after 5 (USER, HOST, ADDRESS, GROUP, HOST_GROUP or ADDRESS_GROUP)\n"
       "2:10: expected a subject after 2 (USER, HOST, ADDRESS, GROUP, HOST_GROUP or ADDRESS_GROUP)\n"},
      {"not a subject", "MAX 5 LOGIN ann\n",
       "1:7: expected a subject (USER, HOST, ADDRESS, GROUP, HOST_GROUP or ADDRESS_GROUP), not \"LOGIN\"\n"},
      {"missing name", "EXCLUDE USER\nMAX 1 EACH_HOST HOST_GROUP\n",
       "1:13: expected a login after USER\n2:27: expected a group's name after HOST_GROUP\n"},
      {"extra words", "EXCLUDE USER mallory eve\nMAX 1 EACH_USER GROUP a extra\nGROUP a ann\n",
       "1:22: unexpected \"eve\" after the end of the rule; put a name with blanks in double quotes\n"
       "2:25: unexpected \"extra\" after the end of the rule; put a name with blanks in double quotes\n"},
      {"reserve nothing", "RESERVE 0 USER ann\n",
       "1:9: RESERVE 0 holds no token and can never apply: expected a count of 1 or more\n"},
      {"include with a count", "INCLUDE 3 USER ann\nEXCLUDE -1 USER bob\n",
       "1:9: INCLUDE takes no count, as it applies to every token: expected a subject (USER, HOST, "
       "ADDRESS, GROUP, HOST_GROUP or ADDRESS_GROUP)\n"
       "2:9: EXCLUDE takes no count, as it applies to every token: expected a subject (USER, HOST, "
       "ADDRESS, GROUP, HOST_GROUP or ADDRESS_GROUP)\n"},
      {"each with a rule other than MAX", "RESERVE 2 EACH_USER\n", "1:11: EACH_USER goes with MAX only\n"},
      {"a rule on an excluded subject", "EXCLUDE USER Mallory\nMAX 3 USER mallory\nRESERVE 1 USER MALLORY\n",
       "2:7: this rule can never apply: EXCLUDE USER Mallory (line 1) refuses its subject every token\n"
       "3:11: this rule can never apply: EXCLUDE USER Mallory (line 1) refuses its subject every token\n"},
      {"invalid UTF-8, placed in characters", "GROUP é \xC3\x28 ann\nMAX 1 USER \xED\xA0\x80\n",
       "1:9: invalid UTF-8: a policy is UTF-8 text; save the file as UTF-8\n"
       "2:12: invalid UTF-8: a policy is UTF-8 text; save the file as UTF-8\n"},
      {"columns count characters", "GROUP ünïcödé ann\nMAX 1 GROUP ünïcödé bob\n",
       "2:21: unexpected \"bob\" after the end of the rule; put a name with blanks in double quotes\n"},
      {"control characters shown visibly", "B\x1B[2J 1\n",
       "1:1: unknown keyword \"B\\x1B[2J\": expected GROUP, HOST_GROUP, ADDRESS_GROUP, RESERVE, MAX, "
       "INCLUDE or EXCLUDE (keywords are in capitals)\n"},
      {"several errors in one file, in the order of the text",
       "# site policy\n"
       "MAX 5 GROUP design\n"
       "GROUP design alice bob\n"
       "HOST_GROUP lab\n"
       "Reserve 2 GROUP design\n"
       "RESERVE 2 HOST_GROUP design\n"
       "MAX 1 EACH_USER GROUP \"design\n"
       "EXCLUDE 4 USER mallory\n"
       "GROUP design carol\n",
       "4:15: the group \"lab\" is empty: expected its computer names after its name\n"
       "5:1: unknown keyword \"Reserve\": expected GROUP, HOST_GROUP, ADDRESS_GROUP, RESERVE, MAX, "
       "INCLUDE or EXCLUDE (keywords are in capitals)\n"
       "6:22: \"design\" is a GROUP (line 3), not a HOST_GROUP\n"
       "7:23: unterminated quote: expected a closing \" on the same line\n"
       "8:9: EXCLUDE takes no count, as it applies to every token: expected a subject (USER, "
       "HOST, ADDRESS, GROUP, HOST_GROUP or ADDRESS_GROUP)\n"
       "9:7: group \"design\" is already defined on line 3; expected a name of its own\n"},
  };
  // Only errors are compared: the policy of a faulty text may be incomplete.
  for (const auto& c : cases) {
    const ParsedPolicy parsed = parsePolicy(c.text);
    EXPECT_EQ(errorLines(parsed.errors), c.errors) << c.name;
  }
}

// Whatever the bytes, every error lies on a line of the text and at most one column
// past that line's last character, where a missing word is reported.
TEST(PolicyParser, EveryErrorIsPlacedWithinTheText) {
  // A valid policy whose edited copies feed the parser, to check where errors are placed rather
  // than what they say.
  const std::string original =
      "GROUP design alice \"van der berg\" # logins\n"
      "HOST_GROUP lab pc-01 pc-02\n"
      "ADDRESS_GROUP vpn 10.8.0.0/16 fd00::/8 ::ffff:10.9.0.0/112\n"
      "RESERVE 2 GROUP design\n"
      "MAX 5 HOST_GROUP lab\n"
      "MAX 1 EACH_USER GROUP design\n"
      "INCLUDE ADDRESS_GROUP vpn\n"
      "EXCLUDE USER Émile\n";
  // Characters that matter to the grammar, plus high bytes, so that edits split or break UTF-8
  // sequences.
  const char pieces[] = {' ', '\t', '"', '#', '\n', '/', ':', '.', '0', '9', 'A', '\xC3', '\xA9', '\xFF'};
  // A fixed seed makes every run edit the same way, so a failure repeats.
  std::mt19937 random(20261216);
  for (int round = 0; round < 2000; ++round) {
    std::string text = original;
    for (int change = 0; change < 4; ++change) {
      // at may equal the size, so an insertion can land at the very end. Erasing and replacing
      // need an existing byte, hence their guards.
      const std::size_t at = random() % (text.size() + 1);
      switch (random() % 3) {
        case 0: text.insert(at, 1, pieces[random() % sizeof pieces]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = pieces[random() % sizeof pieces]; break;
      }
    }
    std::vector<std::size_t> lineLengths;  // in characters
    std::istringstream in(text);
    // getline splits on '\n' only, so a CR counts as a character. A final '\n' adds no empty line.
    for (std::string line; std::getline(in, line);) {
      std::size_t characters = 0;
      // Every byte except a continuation byte, 10xxxxxx, counts as one character, including
      // invalid lead bytes.
      for (unsigned char c : line) characters += (c & 0xC0) != 0x80;
      lineLengths.push_back(characters);
    }
    // A line after the last one, of length 0, lets an error at the end of the file pass at column
    // 1.
    lineLengths.push_back(0);
    for (const PolicyError& error : parsePolicy(text).errors) {
      ASSERT_GE(error.line, 1) << text;
      // An ASSERT here ends the round before lineLengths is indexed below with a line out of
      // range.
      ASSERT_LE(static_cast<std::size_t>(error.line), lineLengths.size()) << text;
      EXPECT_GE(error.column, 1) << error.message << " in\n" << text;
      EXPECT_LE(static_cast<std::size_t>(error.column), lineLengths[error.line - 1] + 1)
          << error.line << ": " << error.message << " in\n" << text;
      EXPECT_FALSE(error.message.empty());
    }
  }
}

TEST(PoolCheck, ReservationsMustFitInThePool) {
  const char* text =
      "GROUP a ann\nGROUP b bob\n"
      "RESERVE 10 GROUP a\n"
      "MAX 40 GROUP a\n"
      "  RESERVE 16 GROUP b\n"
      "RESERVE 4 USER cy\n";
  const ParsedPolicy parsed = parsePolicy(text);
  ASSERT_EQ(errorLines(parsed.errors), "");
  EXPECT_EQ(parsed.policy.reservedTokens(), 30u);
  const struct {
    std::int64_t pool;
    const char* errors;
  } cases[] = {
      {30, ""},
      {1000, ""},
      {29, "6:1: reservations add up to 30, more than the pool of 29 tokens\n"},
      {25, "5:3: reservations add up to 30, more than the pool of 25 tokens\n"},
      {0, "3:1: reservations add up to 30, more than the pool of 0 tokens\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorLines(checkAgainstPool(parsed.policy, c.pool)), c.errors) << "pool " << c.pool;
  }
  // The empty policy reserves nothing, so it fits even a pool of 0.
  EXPECT_TRUE(checkAgainstPool(parsePolicy("").policy, 0).empty());
}

}  // namespace
}  // namespace vorn::policy
