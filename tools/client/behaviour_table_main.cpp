// client-behaviour.exe: the client's behaviour table (behaviour_table.h) on Windows,
// through vornclient.dll and its Winsock transport, where no GoogleTest is at hand.
// Prints each case that failed; exits with 0 when none did, 1 otherwise.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/client/behaviour_table.h"

int main() {
  const std::vector<std::string> failures = vorn::client::testing::failedBehaviourCases();
  for (const std::string& failure : failures) std::cout << "FAILED " << failure << "\n";
  std::cout << failures.size() << " of " << std::size(vorn::client::testing::behaviourCases)
            << " cases of the client's behaviour table failed\n";
  return failures.empty() ? 0 : 1;
}
