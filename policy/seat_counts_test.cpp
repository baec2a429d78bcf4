// What a seat policy grants and refuses: a table of small policies, each with a pool and
// a sequence of grants and endings, and the outcome expected of each grant: granted, the
// pool full, or the name of the rule that refuses it.
#include "policy/seat_counts.h"

#include <gtest/gtest.h>

#include <map>

#include "policy/policy_parser.h"

namespace vorn::policy {
namespace {

// Each case gets a fresh SeatCounts from its parsed policy, driven through Leases the way a ledger
// drives it. On a grant, Leases removes any lease the grant replaces and judges without it. If a
// rule refuses, it restores that lease; if the grant succeeds, it calls addJudged. A step with no
// login ends a lease. The second test adds leases straight to the counts, unjudged, and reads
// holdings for a pool of 5. The two outcome strings here are compared as text with what grant
// returns, alongside rule names.
constexpr char granted[] = "granted";
constexpr char poolFull[] = "pool full";

// One step of a case; its C strings belong to the case table and are copied into a HeldLease when
// a grant is asked.
struct Step {
  const char* token;     // the client's token identifier
  const char* login;     // nullptr: the lease of `token` ends
  const char* computer;
  const char* address;
  const char* expected;  // granted, pool full, or the refusing rule's name
};

// pool is the poolSize given to every judge of the case; the steps run in order against one
// SeatCounts.
struct PolicyCase {
  const char* name;
  const char* policy;
  std::int64_t pool;
  std::vector<Step> steps;
};

// Owns the client's text, since a Client only views strings: each Client passed to the counts for
// a held lease views the strings of its entry in held_.
struct HeldLease {
  std::string login, computer, address;
  Client client() const { return {login, computer, address}; }
};

// Grants and ends leases as a ledger does: a grant replaces the lease of its identifier
// unless a rule refuses it; a refusal for a full pool ends that lease all the same.
class Leases {
 public:
  // counts is kept by reference and must outlive the Leases.
  explicit Leases(SeatCounts& counts, std::int64_t pool) : counts_(counts), pool_(pool) {}

  // Returns granted, poolFull, or the refusing rule's name from the policy.
  std::string grant(const std::string& token, HeldLease asking) {
    const auto earlier = held_.find(token);
    const bool replacing = earlier != held_.end();
    // The replaced lease must leave the counts before judging, or it would count against the
    // client's own rules.
    if (replacing) counts_.remove(earlier->second.client());
    // leasesOut leaves the replaced lease out: with t1 and t2 held and t1 asked again, out is 1.
    const std::int64_t out = static_cast<std::int64_t>(held_.size()) - (replacing ? 1 : 0);
    const Verdict verdict = counts_.judge(asking.client(), pool_, out);
    // A rule's refusal keeps the earlier lease, so it is counted again and held_ is untouched; a
    // full pool names no rule and goes on below.
    if (verdict.rule) {
      if (replacing) counts_.add(earlier->second.client());
      return counts_.rules().policy().rules[*verdict.rule].name();
    }
    // From here the earlier lease ends whether or not the pool had room; its count was already
    // removed above.
    if (replacing) held_.erase(earlier);
    if (!verdict.granted) return poolFull;
    // addJudged relies on judge having just matched this same client, so nothing else is judged in
    // between.
    counts_.addJudged(asking.client());
    // The map entry now keeps the strings that a later remove views.
    held_[token] = std::move(asking);
    return granted;
  }

  // An unknown token is ignored; the counts are told before the entry is erased, since client()
  // views the entry's strings.
  void end(const std::string& token) {
    const auto found = held_.find(token);
    if (found == held_.end()) return;
    counts_.remove(found->second.client());
    held_.erase(found);
  }

 private:
  SeatCounts& counts_;
  std::int64_t pool_;
  std::map<std::string, HeldLease> held_;
};

// EXPECT rather than ASSERT: a parse error is reported with its text, and the case still runs on
// the policy that came out.
std::shared_ptr<const SeatRules> rulesOf(const char* text) {
  ParsedPolicy parsed = parsePolicy(text);
  EXPECT_TRUE(parsed.errors.empty()) << text;
  return std::make_shared<SeatRules>(std::move(parsed.policy), text);
}

// In the case of a pool smaller than its reservations, pool 3 honours RESERVE 2 GROUP a fully and
// GROUP b with 1. All 3 tokens are therefore reserved, and w is refused, naming a. After y uses
// b's one token, z is refused for a's 2 unused tokens, with 1 of 3 out.
TEST(SeatCounts, EachPolicyGrantsAndRefusesAsItsRulesSay) {
  // Design's reservation traced: with pool 3 and RESERVE 2, dave's grant leaves 2 free, both held
  // by design's unused part, so erin is refused. Once t3 ends, bob alone draws on design, leaving
  // 1 unused, and that 1 is the only free token. So erin is refused again and bob is granted.
  const PolicyCase cases[] = {
      {"no policy: the pool alone", "", 2,
       {{"t1", "alice", "pc-01", "10.0.0.1", granted},
        {"t2", "bob", "pc-02", "10.0.0.2", granted},
        {"t3", "carol", "pc-03", "10.0.0.3", poolFull}}},
      {"EXCLUDE names a login without regard to case", "EXCLUDE USER Mallory\n", 5,
       {{"t1", "mallory", "pc-01", "10.0.0.1", "EXCLUDE USER Mallory (line 1)"},
        {"t2", "MALLORY", "pc-02", "10.0.0.2", "EXCLUDE USER Mallory (line 1)"},
        {"t3", "alice", "pc-03", "10.0.0.3", granted}}},
      {"several INCLUDEs allow their union; the first is named",
       "GROUP design alice\nHOST_GROUP lab pc-01\nINCLUDE GROUP design\nINCLUDE HOST_GROUP lab\n", 5,
       {{"t1", "alice", "pc-09", "10.0.0.1", granted},
        {"t2", "bob", "PC-01", "10.0.0.2", granted},
        {"t3", "bob", "pc-02", "10.0.0.3", "INCLUDE GROUP design (line 3)"}}},
      {"EXCLUDE comes before INCLUDE", "INCLUDE USER alice\nEXCLUDE HOST pc-01\n", 5,
       {{"t1", "alice", "pc-01", "10.0.0.1", "EXCLUDE HOST pc-01 (line 2)"},
        {"t2", "alice", "pc-02", "10.0.0.1", granted}}},
      {"a reservation is for its group alone while unused", "GROUP design alice bob\nRESERVE 2 GROUP design\n", 3,
       {{"t1", "dave", "pc-01", "10.0.0.1", granted},
        {"t2", "erin", "pc-02", "10.0.0.2", "RESERVE 2 GROUP design (line 2)"},
        {"t3", "alice", "pc-03", "10.0.0.3", granted},
        {"t4", "bob", "pc-04", "10.0.0.4", granted},
        {"t5", "alice", "pc-05", "10.0.0.5", poolFull},
        {"t3", nullptr, nullptr, nullptr, nullptr},
        {"t6", "erin", "pc-02", "10.0.0.2", "RESERVE 2 GROUP design (line 2)"},
        {"t7", "bob", "pc-07", "10.0.0.7", granted}}},
      {"a group beyond its reservation shares what is left", "GROUP design alice bob\nRESERVE 1 GROUP design\n", 3,
       {{"t1", "alice", "pc-01", "10.0.0.1", granted},
        {"t2", "bob", "pc-02", "10.0.0.2", granted},
        {"t3", "dave", "pc-03", "10.0.0.3", granted},
        {"t4", "erin", "pc-04", "10.0.0.4", poolFull},
        {"t1", nullptr, nullptr, nullptr, nullptr},
        // bob's lease now holds the reservation: the token alice gave back is anyone's.
        {"t5", "erin", "pc-04", "10.0.0.4", granted},
        {"t6", "alice", "pc-01", "10.0.0.1", poolFull}}},
      {"RESERVE and MAX on one subject both apply",
       "GROUP design alice bob\nRESERVE 2 GROUP design\nMAX 2 GROUP design\n", 5,
       {{"t1", "alice", "pc-01", "10.0.0.1", granted},
        {"t2", "bob", "pc-02", "10.0.0.2", granted},
        {"t3", "alice", "pc-03", "10.0.0.3", "MAX 2 GROUP design (line 3)"},
        {"t4", "dave", "pc-04", "10.0.0.4", granted}}},
      {"a client in two reserved groups draws on the first in file order",
       "GROUP a x y\nGROUP b y z\nRESERVE 1 GROUP a\nRESERVE 1 GROUP b\n", 3,
       {{"t1", "y", "pc-01", "10.0.0.1", granted},
        {"t2", "w", "pc-02", "10.0.0.2", granted},
        {"t3", "v", "pc-03", "10.0.0.3", "RESERVE 1 GROUP b (line 4)"},
        {"t4", "x", "pc-04", "10.0.0.4", "RESERVE 1 GROUP b (line 4)"},
        {"t5", "z", "pc-05", "10.0.0.5", granted}}},
      {"a pool smaller than the reservations honours them in file order",
       "GROUP a x\nGROUP b y z\nRESERVE 2 GROUP a\nRESERVE 2 GROUP b\n", 3,
       {{"t1", "w", "pc-01", "10.0.0.1", "RESERVE 2 GROUP a (line 3)"},
        {"t2", "y", "pc-02", "10.0.0.2", granted},
        {"t3", "z", "pc-03", "10.0.0.3", "RESERVE 2 GROUP a (line 3)"},
        {"t4", "x", "pc-04", "10.0.0.4", granted},
        {"t5", "x", "pc-05", "10.0.0.5", granted},
        {"t6", "x", "pc-06", "10.0.0.6", poolFull}}},
      {"the rules of one member of a group, its own or another group's, are not the others'",
       "GROUP lab alice bob erin\nMAX 5 GROUP lab\nMAX 0 USER alice\nGROUP desk bob carol\nMAX 0 GROUP desk\n", 9,
       {{"t1", "erin", "pc-01", "10.0.0.1", granted},
        {"t2", "alice", "pc-02", "10.0.0.2", "MAX 0 USER alice (line 3)"},
        {"t3", "bob", "pc-03", "10.0.0.3", "MAX 0 GROUP desk (line 5)"},
        {"t4", "carol", "pc-04", "10.0.0.4", "MAX 0 GROUP desk (line 5)"},
        {"t5", "Erin", "pc-05", "10.0.0.5", granted}}},
      {"MAX of a group counts the group together", "HOST_GROUP lab pc-01 pc-02 pc-03\nMAX 2 HOST_GROUP lab\n", 9,
       {{"t1", "a", "pc-01", "10.0.0.1", granted},
        {"t2", "b", "pc-02", "10.0.0.2", granted},
        {"t3", "c", "pc-03", "10.0.0.3", "MAX 2 HOST_GROUP lab (line 2)"},
        {"t1", nullptr, nullptr, nullptr, nullptr},
        {"t3", "c", "pc-03", "10.0.0.3", granted}}},
      {"MAX EACH_USER counts each login apart; a regrant's own lease does not count",
       "MAX 1 EACH_USER\n", 9,
       {{"t1", "alice", "pc-01", "10.0.0.1", granted},
        {"t1", "Alice", "pc-01", "10.0.0.1", granted},
        {"t2", "ALICE", "pc-02", "10.0.0.2", "MAX 1 EACH_USER (line 1)"},
        {"t3", "bob", "pc-02", "10.0.0.2", granted}}},
      {"MAX EACH_HOST of a group counts only the group's computers",
       "HOST_GROUP lab pc-01 pc-02\nMAX 1 EACH_HOST HOST_GROUP lab\n", 9,
       {{"t1", "a", "pc-01", "10.0.0.1", granted},
        {"t2", "b", "pc-01", "10.0.0.1", "MAX 1 EACH_HOST HOST_GROUP lab (line 2)"},
        {"t3", "b", "pc-02", "10.0.0.2", granted},
        {"t4", "c", "pc-09", "10.0.0.9", granted},
        {"t5", "d", "pc-09", "10.0.0.9", granted}}},
      {"a rule on the computer does not apply to a request that names none",
       "HOST_GROUP lab pc-01\nEXCLUDE HOST_GROUP lab\nMAX 1 EACH_HOST\n", 9,
       {{"t1", "a", "", "10.0.0.1", granted},
        {"t2", "a", "", "10.0.0.1", granted},
        {"t3", "a", "pc-01", "10.0.0.1", "EXCLUDE HOST_GROUP lab (line 2)"},
        {"t4", "a", "pc-02", "10.0.0.1", granted},
        {"t5", "b", "pc-02", "10.0.0.1", "MAX 1 EACH_HOST (line 3)"}}},
      {"address groups hold IPv4, IPv6 and IPv4-mapped clients",
       "ADDRESS_GROUP vpn 10.8.0.0/16 fd00::/8 192.0.2.7\nINCLUDE ADDRESS_GROUP vpn\n", 9,
       {{"t1", "a", "pc-01", "10.8.1.2", granted},
        {"t2", "b", "pc-02", "::ffff:10.8.200.1", granted},
        {"t3", "c", "pc-03", "fd00::5", granted},
        {"t4", "d", "pc-04", "192.0.2.7", granted},
        {"t5", "e", "pc-05", "10.9.0.1", "INCLUDE ADDRESS_GROUP vpn (line 2)"},
        {"t6", "f", "pc-06", "2001:db8::1", "INCLUDE ADDRESS_GROUP vpn (line 2)"},
        {"t7", "g", "pc-07", "192.0.2.8", "INCLUDE ADDRESS_GROUP vpn (line 2)"}}},
      {"several refusing rules: the first in precedence, then in file order",
       "MAX 0 USER alice\nMAX 0 HOST pc-01\nEXCLUDE ADDRESS 10.0.0.1\nGROUP g bob\nRESERVE 1 GROUP g\n", 1,
       {{"t1", "alice", "pc-01", "10.0.0.1", "EXCLUDE ADDRESS 10.0.0.1 (line 3)"},
        {"t2", "alice", "pc-01", "10.0.0.2", "RESERVE 1 GROUP g (line 5)"},
        {"t3", "carol", "pc-01", "10.0.0.2", "RESERVE 1 GROUP g (line 5)"},
        {"t4", "bob", "pc-01", "10.0.0.2", "MAX 0 HOST pc-01 (line 2)"},
        {"t5", "bob", "pc-02", "10.0.0.2", granted}}},
      {"two refusing MAX rules: the first in file order", "MAX 0 HOST pc-01\nMAX 0 USER alice\n", 5,
       {{"t1", "alice", "pc-01", "10.0.0.1", "MAX 0 HOST pc-01 (line 1)"},
        {"t2", "alice", "pc-02", "10.0.0.1", "MAX 0 USER alice (line 2)"}}},
  };
  // A fresh SeatCounts per case, so no count carries over; SCOPED_TRACE names the case in any
  // failure.
  for (const PolicyCase& policyCase : cases) {
    SCOPED_TRACE(policyCase.name);
    SeatCounts counts(rulesOf(policyCase.policy));
    Leases leases(counts, policyCase.pool);
    int number = 0;
    for (const Step& step : policyCase.steps) {
      ++number;
      // A null login marks an ending; the step's other fields are not read.
      if (step.login == nullptr) {
        leases.end(step.token);
        continue;
      }
      EXPECT_EQ(leases.grant(step.token, {step.login, step.computer, step.address}), step.expected)
          << "step " << number << ": " << step.token << " for " << step.login;
    }
  }
}

// Leases are added unjudged, as a load counts a table, and holdings reports them beside the rules.
TEST(SeatCounts, HoldingsCountEachRulesLeasesAndTheReservationsThePoolHonours) {
  SeatCounts counts(rulesOf("GROUP a x y\nRESERVE 3 GROUP a\nRESERVE 4 USER z\nMAX 2 EACH_USER\n"
                            "EXCLUDE USER q\n"));
  // x twice and y are in GROUP a; z has its own reservation; w is in no reserved subject but still
  // counts under MAX EACH_USER.
  for (const char* login : {"x", "x", "y", "z", "w"}) counts.add({login, "pc", "10.0.0.1"});
  // A lease granted before an EXCLUDE came into force is still counted as its own.
  counts.add({"q", "pc", "10.0.0.1"});
  // Holdings stand beside Policy::rules, which hold four rules and not the GROUP line: RESERVE 3,
  // RESERVE 4, MAX, EXCLUDE.
  const std::vector<RuleHolding> holdings = counts.holdings(5);
  ASSERT_EQ(holdings.size(), 4u);
  // x, x and y draw on a's reservation, and a pool of 5 honours all 3 of it.
  EXPECT_EQ(holdings[0].tokens, 3u);
  EXPECT_EQ(holdings[0].honoured, 3u);
  EXPECT_EQ(holdings[1].tokens, 1u);
  EXPECT_EQ(holdings[1].honoured, 2u);  // a pool of 5: 3 for a, the 2 left for z
  // All six leases have a login, so MAX EACH_USER counts them all; the most one login holds is x's
  // 2.
  EXPECT_EQ(holdings[2].tokens, 6u);
  EXPECT_EQ(holdings[2].mostOfOne, 2u);
  EXPECT_EQ(holdings[3].tokens, 1u);
}

}  // namespace
}  // namespace vorn::policy
