// Process control for the tests of vornctl, which run the built program as an
// operator's shell would, and play a running server by holding the machine-wide
// instance marker in a child process. The test process itself never claims the
// marker: whoever claims it keeps it for life. Every wait is bounded: a child that
// stops producing output for half a minute is killed, and a marker holder ends as soon
// as its release pipe closes, which happens at the latest when the test process ends.
// POSIX only; for tests only.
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

// Whether some process holds the instance marker right now (a server, or another test's
// holder). Asked in a short-lived child, which gives the marker back as it ends.
bool instanceMarkerHeld();

// A child process that claims the instance marker and holds it until release() or the
// destruction of this object, which also waits for the child to end.
class MarkerHolder {
 public:
  MarkerHolder();
  ~MarkerHolder();
  MarkerHolder(const MarkerHolder&) = delete;
  MarkerHolder& operator=(const MarkerHolder&) = delete;

  // Whether the child was started and reported back after claiming the marker.
  bool started() const { return started_; }
  // Ends the child and waits for it.
  void release();

 private:
  int pid_ = -1;
  int releaseWriteEnd_ = -1;
  bool started_ = false;
};

}  // namespace vornctl::testing
