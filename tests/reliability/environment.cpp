// What every reliability test starts from: the profile filled, as the program does
// before any request, and the console log of in-process servers quiet below ERROR, so
// that thousands of requests do not flood the test's output.
#include <gtest/gtest.h>

#include "log/log.h"
#include "state/profile.h"

namespace {

class ReliabilityEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    vorn::initProfile();
    sharedLog.threshold = 300;
  }
};

const auto* const reliabilityEnvironment =
    ::testing::AddGlobalTestEnvironment(new ReliabilityEnvironment);

}  // namespace
