// Runs one other program and waits for it: what vorn-client exec holds a token for.
// The only place where vorn-client starts processes and handles signals or console
// control events; one implementation for POSIX (process_posix.cpp) and one for Windows
// (process_win32.cpp).
//
// Threads: one ChildProcess at a time may pass signals on, since a signal handler (a
// console control handler) is process-wide; use each object from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorn::client {

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] is looked up on PATH) with this process's environment and
  // standard streams. Returns false with the reason in `error` and the exit code a
  // shell would give in `failureExit` (127 not found, 126 otherwise).
  //
  // On POSIX:
  // With `passSignals`, the child is a job of its own, as a shell would run it: it gets
  // a process group of its own, and the terminal's foreground when this process has it
  // (ControllingTerminal), so that what the terminal sends (Ctrl+C, Ctrl+\, Ctrl+Z)
  // reaches the child and not this process, and the child may read the terminal. SIGINT
  // and SIGTERM that come to this process go on to the child (once: being in another
  // group, the child did not get them too) until wait() returns; this process does not
  // end by them meanwhile. When the child stops (Ctrl+Z, or reading the terminal from
  // the background), this process's group stops with it, so that the shell sees the job
  // stop, and when that is continued, the child is continued and given the foreground
  // again. The thread that calls start() blocks SIGTTOU until wait() returns.
  //
  // On Windows: the command line is quoted as CommandLineToArgvW reads it back, so that
  // every argument arrives as given, and argv[0] is looked up as CreateProcess does.
  // The child runs in a job object that ends every process in it once it is closed:
  // when the child ends (what it left running ends with it) and when this process
  // ends, even killed. It shares this process's console: Ctrl+C and Ctrl+Break reach it
  // there directly, and with `passSignals` they leave this process running until wait()
  // returns; closing the console, logging off or shutting down holds this process for
  // as long as the system allows, for the child's end and what follows it.
  bool start(const std::vector<std::string>& argv, bool passSignals, std::string& error,
             int& failureExit);

  // Waits for the child to end, passing signals on meanwhile, and gives the terminal's
  // foreground back to this process's group when the child had it. Returns the child's
  // exit code, or on POSIX 128 + the number of the signal that ended it.
  int wait();

  // Sends `signal` (SIGINT, SIGTERM, ...) to the child; on Windows, which has no
  // signals to send, ends the child's job with exit code 128 + `signal`. Returns false
  // when there is no child to send it to.
  bool sendSignal(int signal);

 private:
  // The running child and what this process took over for it, as each platform's
  // implementation holds them; null while no child runs.
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace vorn::client
