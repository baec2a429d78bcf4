// The client's behaviour table (behaviour_table.h) on Linux, through libcurl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/client/behaviour_table.h"

namespace vorn::client::testing {
namespace {

TEST(ClientBehaviourTable, EveryCaseEndsAsTheTableSays) {
  const std::vector<std::string> failures = failedBehaviourCases();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace vorn::client::testing
