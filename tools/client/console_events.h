// The console control events of Windows while vorn-client exec's command runs. Windows
// sends Ctrl+C and Ctrl+Break to every process on the console, the command included,
// so there is nothing to pass on: vorn-client only must not end by them, but wait for
// the command, which decides for itself, and then hand the token back. Closing the
// console, logging off and shutting down end every process on it once its handlers
// return, or after the system's time limit (a few seconds): vorn-client's handler never
// returns from those, so that the command may end and the token go back meanwhile.
// The counterpart of signal_notes.h. Windows only.
//
// Threads: the handler is process-wide, so at most one ConsoleEvents may exist at a
// time. The events are handled on a thread that the system starts for each.
#pragma once

#include <string>

namespace vorn::client {

class ConsoleEvents {
 public:
  // Adds the handler. ready() tells whether it could; error() says why not.
  ConsoleEvents();
  // Removes it: the console's events then end this process again.
  ~ConsoleEvents();
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

 private:
  bool ready_ = false;
  std::string error_;
};

}  // namespace vorn::client
