#include "tests/support/marker_holder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#ifndef VORN_MARKER_PROBE_PATH
#error "VORN_MARKER_PROBE_PATH names the built vorn_marker_probe"
#endif

namespace {

using namespace std::chrono_literals;

// The bound of every wait for the probe: generous, as a loaded machine may be slow to
// start a program, and a passing test never waits for it to run out.
constexpr auto patience = 10s;

SpawnedProgram::Launch probeLaunch() { return SpawnedProgram::Launch(VORN_MARKER_PROBE_PATH); }

}  // namespace

bool instanceMarkerHeld() {
  SpawnedProgram probe(probeLaunch());
  if (!probe.started()) {
    ADD_FAILURE() << "cannot start " << VORN_MARKER_PROBE_PATH;
    return true;
  }
  probe.closeInput();
  return probe.waitForExit(patience) != 0;
}

MarkerHolder::MarkerHolder() : probe_(probeLaunch()) {
  if (!probe_.started()) {
    ADD_FAILURE() << "cannot start " << VORN_MARKER_PROBE_PATH;
    return;
  }
  started_ = probe_.readUntil("\n", patience);
  claimed_ = probe_.output() == "claimed\n";
}

void MarkerHolder::killHard() {
  if (!probe_.sendSignal(SIGKILL)) ADD_FAILURE() << "the marker probe could not be killed";
  if (!probe_.waitForExit(patience)) ADD_FAILURE() << "the marker probe did not end when killed";
  started_ = false;
  claimed_ = false;
}

void MarkerHolder::release() {
  probe_.closeInput();
  if (!probe_.waitForExit(patience)) ADD_FAILURE() << "the marker probe did not end with its input";
  started_ = false;
  claimed_ = false;
}
