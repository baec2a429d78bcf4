// A program started by a test, driven the way an operator or a service manager would:
// its standard input is a pipe the test writes to, its standard output and standard
// error together are a pipe the test reads, its environment is the test's own plus
// chosen variables, and its argv[0] is whatever the test wants the program to see as
// its own path (which is how the server picks its run mode). Every wait is bounded, and
// the destructor kills and reaps a program that is still running, so a failing test
// never leaves a process behind.
// One object per thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ChildProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts `program` with argv[0] `argv0` (and no other arguments) and the test's
  // environment, in which `extraEnvironment` sets or replaces variables. started()
  // tells whether the program could be started.
  ChildProcess(const std::string& program, const std::string& argv0,
               const Environment& extraEnvironment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes `text` to the program's standard input. Returns false when it could not all
  // be written (input closed, or the program no longer reads it).
  bool writeInput(const std::string& text);
  // Ends the program's standard input: its next read sees the end of the input.
  void closeInput();

  // Reads the program's output until `text` appears after the place where the previous
  // successful readUntil found its text, and moves that place past it; so successive
  // calls check that texts appear in this order. Returns false when `timeout` passed or
  // the output ended without it; the place then stays where it was.
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout);
  // Everything the program has written that has been read so far.
  const std::string& output() const { return output_; }

  // Returns false when the signal could not be sent (the program has been reaped).
  bool sendSignal(int signal);

  // Waits until the program ends, reading its output meanwhile. Returns its exit code
  // (128 + the signal number when a signal ended it, as a shell reports it), or nothing
  // when it is still running after `timeout`. Once the program has ended, further calls
  // return the same code at once.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  // Reads what is available within `timeoutMs` (0: only what is there now). Returns
  // false once the output has ended.
  bool readSome(int timeoutMs);
  bool reapIfEnded();

  pid_t pid_ = -1;
  int inputFd_ = -1;
  int outputFd_ = -1;
  int processFd_ = -1;
  bool outputEnded_ = false;
  std::optional<int> exitCode_;
  std::string output_;
  std::size_t searchFrom_ = 0;
};

// The test's environment, as "NAME=value" texts, with `extra` set on top of it.
std::vector<std::string> environmentWith(const ChildProcess::Environment& extra);
