// Process control for the tests of vornctl, which play a running server by holding
// the machine-wide instance marker in a child process. The test process itself never
// claims the marker: whoever claims it keeps it for life. A marker holder ends as soon
// as its release pipe closes, which happens at the latest when the test process ends.
// POSIX only; for tests only.
#pragma once

namespace vornctl::testing {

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
