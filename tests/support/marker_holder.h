// Playing a running server for tests of the instance marker: a child process of the
// test claims the marker for the state directory in force (STATE_DIRECTORY of the test
// process at that moment) and holds it, as a server would, until the test lets it end
// or kills it. The test process itself never claims the marker: whoever claims it keeps
// it for life. Every child ends at the latest when the test process ends.
// POSIX only; for tests only. Create, use and destroy an object on one thread.
#pragma once

#include <sys/types.h>

// Whether a new process is told that a server runs on the state directory in force.
// Asked in a short-lived child, which gives the marker back as it ends.
bool newProcessSeesAServer();

// A child process that has claimed the marker and holds it until release(), killHard()
// or the destruction of this object, which also waits for the child to end.
class MarkerHolder {
 public:
  MarkerHolder();
  ~MarkerHolder();
  MarkerHolder(const MarkerHolder&) = delete;
  MarkerHolder& operator=(const MarkerHolder&) = delete;

  // Whether the child started and its claim made it the holder (nobody held the
  // marker before).
  bool holds() const { return holds_; }
  // Lets the child end by itself, and waits for it.
  void release();
  // Ends the child with SIGKILL, as kill -9 does, and waits for it.
  void killHard();

 private:
  void reap();

  pid_t pid_ = -1;
  int releaseWriteEnd_ = -1;
  bool holds_ = false;
};
