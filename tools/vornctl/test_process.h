// Process control for the tests of vornctl, which run the built program as an
// operator's shell would. Every wait is bounded: a child that stops producing output
// for half a minute is killed. POSIX only; for tests only.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vornctl::testing {

struct ProgramRun {
  int exitCode = -1;  // the exit status, or 128 + signal number when it was killed
  std::string out;
  std::string err;
};

// Runs `path` with `arguments`, standard input empty, in the test process's
// environment changed by `environmentChanges` (name, value). Returns when it ended.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::pair<std::string, std::string>>& environmentChanges = {});

}  // namespace vornctl::testing
