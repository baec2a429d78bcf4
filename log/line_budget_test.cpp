#include "log/line_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = vorn::LineBudget::Clock;

// A budget of two lines a minute, driven by a clock the test moves: which lines are
// admitted, and when the count of those held back is handed out (once, after their
// interval has ended).
TEST(LineBudgetTest, AdmitsItsLinesPerIntervalAndReportsTheRestOnceTheIntervalEnds) {
  struct Step {
    Clock::duration at;        // since the first step
    bool admit;                // a line (true) or a look at the held-back count
    bool expectedAdmitted;     // for a line
    std::uint64_t expectedHeldBack;  // for a look
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"within the budget", {{0s, true, true, 0}, {1s, true, true, 0}, {61s, false, false, 0}}},
      {"past the budget, reported after the interval",
       {{0s, true, true, 0}, {1s, true, true, 0}, {2s, true, false, 0}, {3s, true, false, 0},
        {59s, false, false, 0}, {60s, false, false, 2}, {61s, false, false, 0}}},
      {"a new interval admits again, the old count waits for the look",
       {{0s, true, true, 0}, {0s, true, true, 0}, {0s, true, false, 0}, {70s, true, true, 0},
        {71s, false, false, 1}}},
      {"counts of several intervals add up",
       {{0s, true, true, 0}, {0s, true, true, 0}, {0s, true, false, 0}, {60s, true, true, 0},
        {60s, true, true, 0}, {60s, true, false, 0}, {60s, true, false, 0},
        {120s, false, false, 3}}},
  };
  for (const Case& c : cases) {
    vorn::LineBudget budget(2, 60s);
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.admit) {
        EXPECT_EQ(budget.admit(start + step.at), step.expectedAdmitted) << c.name << ", step " << i;
      } else {
        EXPECT_EQ(budget.takeHeldBack(start + step.at), step.expectedHeldBack)
            << c.name << ", step " << i;
      }
    }
  }
}

}  // namespace
