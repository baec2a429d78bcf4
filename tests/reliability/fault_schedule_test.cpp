// The fault schedule of a seed: the history test's faults must come one at a time (a
// quorum is lost only when the schedule means it), each kind once, the leader struck,
// within the run, and a seed must repeat its schedule exactly, or a failing run's seed
// would not repeat its faults.
#include <gtest/gtest.h>

#include <set>

#include "tests/reliability/fault_schedule.h"

namespace {

using namespace rel::history;

TEST(FaultSchedule, EachSeedGivesEveryFaultOnceOneAfterTheOtherAndTheSameEachTime) {
  constexpr Millis run = 120000;
  for (std::uint64_t seed : {0ull, 1ull, 7ull, 25ull, 123456789ull, ~0ull}) {
    const std::vector<Fault> schedule = faultSchedule(seed, run, 3, 3);
    std::set<FaultKind> kinds;
    int leaderFaults = 0;
    Millis previousEnd = 0;
    for (const Fault& fault : schedule) {
      kinds.insert(fault.kind);
      leaderFaults += fault.leader;
      EXPECT_GE(fault.at, previousEnd) << "seed " << seed << ": " << describe(fault);
      EXPECT_GT(fault.lasting, 0) << "seed " << seed << ": " << describe(fault);
      EXPECT_LE(fault.at + fault.lasting, run) << "seed " << seed << ": " << describe(fault);
      previousEnd = fault.at + fault.lasting;
      if (fault.kind == FaultKind::killServer || fault.kind == FaultKind::pauseServer) {
        EXPECT_LT(fault.target, 2) << "seed " << seed << ": the skewed server is struck";
      }
    }
    EXPECT_EQ(kinds.size(), 6u) << "seed " << seed;
    EXPECT_EQ(leaderFaults, 1) << "seed " << seed;
    const std::vector<Fault> again = faultSchedule(seed, run, 3, 3);
    ASSERT_EQ(again.size(), schedule.size()) << "seed " << seed;
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(describe(again[i]), describe(schedule[i])) << "seed " << seed;
    }
  }
}

}  // namespace
