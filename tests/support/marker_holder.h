// The instance marker as the tests see it, for the state directory in force
// (STATE_DIRECTORY of the test process when the probe starts): whether some process
// holds it (a server, or another test's holder), and a holder that plays a running
// server. Both
// run the probe program vorn_marker_probe, as whoever claims the marker keeps it for
// life, and the test process must stay free to start servers. Every wait is bounded.
// POSIX only; one object per thread.
#pragma once

#include "tests/support/spawned_program.h"

// Whether some process holds the instance marker now, or whether that could not be
// told. A probe that gives the marker back at once by ending asks.
bool instanceMarkerHeld();

// A probe that claims the marker and holds it until release() or the end of this
// object.
class MarkerHolder {
 public:
  MarkerHolder();
  MarkerHolder(const MarkerHolder&) = delete;
  MarkerHolder& operator=(const MarkerHolder&) = delete;

  // Whether the probe runs and has made its claim: from then on the marker is held,
  // by the probe or by whoever held it before.
  bool started() const { return started_; }
  // Whether the probe got the marker, which no other process held.
  bool claimed() const { return claimed_; }
  // Ends the probe, and with it its hold of the marker, and waits for it.
  void release();
  // Ends the probe with SIGKILL, as kill -9 does, and waits for it.
  void killHard();

 private:
  SpawnedProgram probe_;
  bool started_ = false;
  bool claimed_ = false;
};
