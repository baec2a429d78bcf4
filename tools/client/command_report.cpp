/*
 * Writes one failure line to standard error and returns the exit code that matches the outcome.
 */
#include "tools/client/command_report.h"

#include <iostream>

namespace vorn::client {

int reportFailure(Outcome outcome, const std::string& detail) {
  std::string line = std::string("vorn-client: ") + describe(outcome);
  // An empty detail leaves off the parentheses, so the line ends with the outcome's description.
  if (!detail.empty()) line += " (" + detail + ")";
  std::cerr << line << std::endl;
  return exitCodeOf(outcome);
}

}  // namespace vorn::client
