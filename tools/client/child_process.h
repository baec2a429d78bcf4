// Runs one other program and waits for it: what vorn-client exec holds a token for.
// The only place where vorn-client starts processes and handles signals; its one
// implementation is for POSIX (process_posix.cpp).
//
// Threads: one ChildProcess at a time may pass signals on, since a signal handler is
// process-wide; use each object from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorn::client {

class ControllingTerminal;
class SignalNotes;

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
  bool start(const std::vector<std::string>& argv, bool passSignals, std::string& error,
             int& failureExit);

  // Waits for the child to end, passing signals on meanwhile, and gives the terminal's
  // foreground back to this process's group when the child had it. Returns the child's
  // exit code, or 128 + the number of the signal that ended it.
  int wait();

  // Sends `signal` (SIGINT, SIGTERM, ...) to the child. Returns false when there is no
  // child to send it to.
  bool sendSignal(int signal);

 private:
  // The child stopped by `stopSignal`: stops this process's group with it, and
  // continues it once this group is continued.
  void stopWithChild(int stopSignal);
  // Continues a child that stopped by `stopSignal`, giving it the terminal's
  // foreground when this group has it.
  void continueChild(int stopSignal);

  int pid_ = -1;
  std::unique_ptr<SignalNotes> notes_;        // while signals are passed on
  std::unique_ptr<ControllingTerminal> terminal_;  // while there is job control
  // The child stopped for the terminal, which this group did not have when it was
  // continued: it goes on once this group is continued in the foreground.
  bool waitsForTerminal_ = false;
};

}  // namespace vorn::client
