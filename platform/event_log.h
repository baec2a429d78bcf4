// The system event log. Windows: the Application event log through an event source
// registered in the registry, with the program's message table. POSIX: syslog with the
// source name as identity; when VORN_EVENT_LOG_FILE names a file, entries are appended
// there instead (one line each, "LEVEL message"), so that tests can read them back.
// Every call opens and closes the log; nothing is kept open. Thread-safe.
#pragma once

#include <string>

namespace platform {

enum class EventType { error, warning, information };

// Registers `source` with `messageFilePath` as the file holding its message table.
// Returns true when the registration was written (always true on POSIX, where there is
// nothing to register).
bool registerEventSource(const std::string& source, const std::string& messageFilePath);

// Writes one entry. Returns false when the log could not be opened or written.
bool reportEvent(const std::string& source, EventType type, const std::string& message);

}  // namespace platform
