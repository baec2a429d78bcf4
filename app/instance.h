// What both run modes, and vornctl, need from the computer before they start: the test
// for another running server on the same state, and the registration of the
// event-log source. Safe to call from any thread.
#pragma once

#include <string>

#include "platform/instance_marker.h"

// Whether another server runs on this server's state (also across user sessions): `held`
// when one does, `claimed` when none does, and `failed`, with the failing call and the
// system's error, when that cannot be told (platform/instance_marker.h). On Windows the
// state is the machine's, so this means anywhere on the computer; on POSIX it means on
// the same state directory ($STATE_DIRECTORY, or /var/lib/vorn). A call that finds the
// marker free claims it for the rest of the process's life; every later call in the
// process answers `held`.
platform::MarkerClaim isAlreadyRunning();

// Registers the event-log source with `messageFilePath` (the program's own path as it
// was started) as its message file. Returns true when the registration was written.
bool registerEventSource(const std::string& messageFilePath);
