// Runs one other program and waits for it: what vorn-client exec holds a token for.
// The only place where vorn-client starts processes and handles signals; its one
// implementation is for POSIX (process_posix.cpp).
//
// Threads: one ChildProcess at a time may pass signals on, since a signal handler is
// process-wide; use each object from one thread.
#pragma once

#include <string>
#include <vector>

namespace vorn::client {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] is looked up on PATH) with this process's environment and
  // standard streams. With `passSignals`, SIGINT and SIGTERM that another process sends
  // to this one go on to the child until wait() returns; this process does not end by
  // them meanwhile. (Those the terminal sends on Ctrl+C reach the child by themselves: it
  // stays in the terminal's foreground group, and is not sent a second one.)
  // Returns false with the reason in `error` and the exit code a shell would give in
  // `failureExit` (127 not found, 126 otherwise).
  bool start(const std::vector<std::string>& argv, bool passSignals, std::string& error,
             int& failureExit);

  // Waits for the child to end. Returns its exit code, or 128 + the number of the signal
  // that ended it.
  int wait();

  // Sends `signal` (SIGINT, SIGTERM, ...) to the child. Returns false when there is no
  // child to send it to.
  bool sendSignal(int signal);

 private:
  int pid_ = -1;
  bool passing_ = false;
};

}  // namespace vorn::client
