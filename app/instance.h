// What both run modes need from the computer before they start serving: the test for
// another running instance, and the registration of the event-log source.
#pragma once

#include <string>

// Whether another instance of the server runs on this computer (also across user
// sessions), or whether that could not be told. The first call claims the
// machine-wide marker for this process, for the rest of its life.
bool isAlreadyRunning();

// Registers the event-log source with `messageFilePath` (the program's own path as it
// was started) as its message file. Returns true when the registration was written.
bool registerEventSource(const std::string& messageFilePath);
