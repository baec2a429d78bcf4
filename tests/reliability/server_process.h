// The server program, started by a test in console mode as an operator would start it
// from a prepared record: its state directory is the test's (STATE_DIRECTORY), its
// standard input a pipe the test keeps open or closes, its output a file. The state
// directory is the test's own, so no server program outside the test holds its
// instance marker.
// The kernel kills the program if the test process dies (PR_SET_PDEATHSIG), and the
// destructor kills and reaps one still running: no test leaves a server behind.
// Create, use and destroy an object on the thread that runs the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/spawned_program.h"

namespace rel {

class ServerProcess {
 public:
  struct Options {
    // Whether the program's standard input stays open (the console menu waits for a
    // command) or ends at once (it serves until stopped).
    bool keepInputOpen = true;
    // The open-file limits the program starts with. The default soft limit is the
    // usual 1024 of a login shell or a service manager, which the server raises itself;
    // a hard limit set here keeps it from doing so.
    long fileLimitSoft = 1024;
    std::optional<long> fileLimitHard;
    // The program to start, and variables set on top of the test's environment.
    std::string program = VORN_SERVER_PATH;
    SpawnedProgram::Environment environment;
  };

  // Starts the program (VORN_SERVER_PATH unless the options name another); started() tells whether it runs. The
  // record in $STATE_DIRECTORY must hold a usable port and listening address, so that
  // the program serves without asking.
  ServerProcess(const std::string& outputPath, Options options);
  explicit ServerProcess(const std::string& outputPath) : ServerProcess(outputPath, Options()) {}
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return program_ != nullptr; }
  pid_t pid() const { return program_ ? program_->pid() : -1; }

  // Waits until a probe to 127.0.0.1:`port` is answered "OK". False when `timeout`
  // passed first or the program ended.
  bool waitUntilServing(int port, std::chrono::milliseconds timeout);
  // Whether the program still runs (it is reaped when it has ended).
  bool running();
  // kill -9, then reaps. Returns the moment the signal was sent (seconds since 1970).
  std::int64_t killHard();
  // Sends `signal` (SIGSTOP, SIGCONT ...); false when the program does not run.
  bool sendSignal(int signal);
  // SIGTERM, a bounded wait, SIGKILL if need be; reaps.
  void stop();
  // What the program has written so far.
  std::string output() const;

 private:
  // Until the program has ended and been reaped.
  std::unique_ptr<SpawnedProgram> program_;
  std::string outputPath_;
};

}  // namespace rel
