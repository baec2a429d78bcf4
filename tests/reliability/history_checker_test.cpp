// The history checker on small hand-made histories: each breaks one of the pool's
// rules, or keeps them all in a way a careless checker would take for a fault. The
// history test (history_test.cpp) trusts the checker with a real run's verdict, so the
// checker must find every broken rule here and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/reliability/history_checker.h"

namespace {

using namespace rel::history;

// 20 s renewals, as the test's short-lease server has them.
const LeaseTimes times{2 * 3600 * 1000, 20 * 1000, 2000};

// Builds a grant by "client". Only a successful grant gets a grant time, 1000 unless given, so an
// unanswered grant keeps the default 0.
Operation grant(const std::string& id, Millis start, Millis end,
                Outcome outcome = Outcome::ok, std::int64_t issuedAt = 1000) {
  Operation operation;
  operation.kind = Kind::grant;
  operation.process = "client";
  operation.id = id;
  operation.start = start;
  operation.end = end;
  operation.outcome = outcome;
  if (outcome == Outcome::ok) operation.issuedAt = issuedAt;
  return operation;
}

// Reuses grant's fields, so a successful renewal also carries the grant time it names.
Operation renew(const std::string& id, Millis start, Millis end, Outcome outcome = Outcome::ok) {
  Operation operation = grant(id, start, end, outcome);
  operation.kind = Kind::renew;
  return operation;
}

// A return here is always answered OK. lifeEnd would end the life at its start whatever its
// outcome.
Operation giveBack(const std::string& id, Millis start, Millis end) {
  Operation operation = grant(id, start, end);
  operation.kind = Kind::returnToken;
  return operation;
}

Operation size(long value, Millis start, Millis end, Outcome outcome = Outcome::ok) {
  Operation operation;
  operation.kind = Kind::size;
  operation.process = "operator";
  operation.size = value;
  operation.start = start;
  operation.end = end;
  operation.outcome = outcome;
  return operation;
}

// A read that found `leases` (identifier and grant time each).
Operation read(Millis start, Millis end,
               const std::vector<std::pair<std::string, std::int64_t>>& leases) {
  // Slots are numbered from 0 in the order given, and each lease expires 7200 after its grant
  // time. The checker reads only the identifier and the grant time.
  Operation operation;
  operation.kind = Kind::read;
  operation.process = "reader";
  operation.start = start;
  operation.end = end;
  operation.outcome = Outcome::ok;
  long slot = 0;
  for (const auto& [id, issuedAt] : leases) {
    operation.leases.push_back({id, slot++, issuedAt, issuedAt + 7200});
  }
  return operation;
}

struct Case {
  const char* name;
  std::vector<Operation> history;
  std::vector<std::string> brokenRules;  // the property of each finding, in order
};

// In "a grant racing a change to a smaller size", the change to 1 over [500, 800] leaves size 3
// possibly in force until 800. C was first asked for at 600, so its three leases stay within the
// largest size, 3.
TEST(HistoryChecker, FindsEachBrokenRuleAndNothingInAHistoryThatKeepsThem) {
  // With 20 s renewals, in "a lease kept alive by renewals" the OK renewals at 1000, 15000 and
  // 29000 move the expiry to 21000, 35000 and 49000. Each starts before the previous expiry less 2
  // s, so the life ends at 47000, and the empty read over [40000, 40100] is a loss. In the
  // replaced case, the unanswered first grant is skipped, and the read's 1020 differs from the
  // answered grant's 1015.
  const Case cases[] = {
      {"grants, renewals and a return within the size",
       {size(2, 0, 10), grant("A", 100, 200), grant("B", 300, 400),
        read(500, 600, {{"A", 1000}, {"B", 1000}}), renew("A", 700, 800),
        giveBack("A", 900, 1000), read(1100, 1200, {{"B", 1000}})},
       {}},
      {"more leases than the size",
       {size(1, 0, 10), grant("A", 100, 200), grant("B", 300, 400),
        read(500, 600, {{"A", 1000}, {"B", 1000}})},
       {withinSize}},
      {"a smaller pool keeps its leases",
       {size(3, 0, 10), grant("A", 100, 200), grant("B", 300, 400), grant("C", 500, 600),
        size(1, 700, 800), read(900, 1000, {{"A", 1000}, {"B", 1000}, {"C", 1000}})},
       {}},
      {"a grant after the pool was made smaller, with the leases still above it",
       {size(3, 0, 10), grant("A", 100, 200), grant("B", 300, 400), size(1, 500, 600),
        grant("C", 700, 800), read(900, 1000, {{"A", 1000}, {"B", 1000}, {"C", 1000}})},
       {withinSize}},
      {"a grant racing a change to a smaller size",
       {size(3, 0, 10), grant("A", 100, 200), grant("B", 300, 400), size(1, 500, 800),
        grant("C", 600, 700), read(900, 1000, {{"A", 1000}, {"B", 1000}, {"C", 1000}})},
       {}},
      {"a change of size without an answer may have happened",
       {size(1, 0, 10), size(3, 100, 5000, Outcome::noAnswer), grant("A", 6000, 6100),
        grant("B", 6200, 6300), read(6400, 6500, {{"A", 1000}, {"B", 1000}})},
       {}},
      {"an acknowledged lease missing from a read",
       {size(5, 0, 10), grant("A", 100, 200), read(300, 400, {})},
       {noneLost}},
      {"a read that began before the grant was answered may miss it",
       {size(5, 0, 10), grant("A", 100, 5000), read(1000, 2000, {})},
       {}},
      {"a lease whose renewals stopped may run out",
       {size(5, 0, 10), grant("A", 100, 200), renew("A", 1000, 1100),
        read(30000, 30100, {})},
       {}},
      {"a lease kept alive by renewals",
       {size(5, 0, 10), grant("A", 100, 200), renew("A", 1000, 1100), renew("A", 15000, 15100),
        renew("A", 29000, 29100), read(40000, 40100, {})},
       {noneLost}},
      {"a renewal without an answer may have shortened the first lease",
       {size(5, 0, 10), grant("A", 100, 200), renew("A", 1000, 16000, Outcome::noAnswer),
        read(25000, 25100, {})},
       {}},
      {"a renewal answered after the lease may have run out does not keep it",
       {size(5, 0, 10), grant("A", 100, 200), renew("A", 1000, 1100),
        renew("A", 18000, 19500), read(30000, 30100, {})},
       {}},
      {"a returned lease may be gone",
       {size(5, 0, 10), grant("A", 100, 200), giveBack("A", 5000, 5100), read(5050, 5200, {})},
       {}},
      {"an acknowledged lease replaced by an earlier grant that got no answer",
       {size(5, 0, 10), grant("A", 100, 15000, Outcome::noAnswer),
        grant("A", 15000, 15100, Outcome::ok, 1015), read(20000, 20100, {{"A", 1020}})},
       {noneLost}},
      {"two leases of one identifier in a read",
       {size(5, 0, 10), grant("A", 100, 200), read(300, 400, {{"A", 1000}, {"A", 1000}})},
       {onePerIdentifier}},
  };
  for (const Case& c : cases) {
    // Each case is checked alone; checkHistory's findings follow its order of checks, and the
    // expected lists follow that order too.
    const std::vector<Finding> findings = checkHistory(c.history, times);
    std::vector<std::string> broken;
    std::string texts;
    for (const Finding& finding : findings) {
      broken.push_back(finding.property);
      texts += "\n  " + finding.property + ": " + finding.text;
    }
    // Comparing the vectors checks both the number of findings and their rules in order. The texts
    // show what was found when they differ.
    EXPECT_EQ(broken, c.brokenRules) << c.name << texts;
  }
}

}  // namespace
