// Every test runs with the profile filled, as the program does before any request.
#include <gtest/gtest.h>

#include "state/profile.h"

namespace {
class ProfileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { vorn::initProfile(); }
};
const auto* const profileEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProfileEnvironment);
}  // namespace
