// One VORN server as its users run it: the `vorn-server` program of one build folder,
// with a state directory of its own, set up through that build's `vornctl` (so each
// build writes its settings, and its pool in etcd, its own way), started as a console
// session with no input and stopped by SIGTERM. Its output goes to a file in its state
// directory. The benchmark measures this tree's build and an earlier commit's through
// the same object. Linux only; used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/state_directory.h"

namespace bench {

class ServerProgram {
 public:
  // `buildFolder` holds vorn-server and tools/vornctl/vornctl; the state directory goes
  // under `stateParent`. The server listens on 127.0.0.1 at a port that was free.
  ServerProgram(const std::string& buildFolder, const std::string& stateParent);
  // Stops the server if it runs and removes the state directory.
  ~ServerProgram();
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  // Gives the server a scrape listener on 127.0.0.1 from its next start.
  void listenForScrapes();
  // The value of one line "NAME VALUE" of its scrape (see listenForScrapes), or -1.
  double scrapedValue(const std::string& name) const;
  // Runs vornctl with `arguments` on this server's state and returns its output; throws
  // with it when it fails.
  std::string vornctl(const std::vector<std::string>& arguments) const;
  // Starts the server program; `started()` is when.
  void start();
  // Waits until the server answers a probe, at most `seconds` from its start, and
  // watches its output for `line` meanwhile (and up to a second longer). Times are from
  // the start; negative when it did not happen (the program may have ended).
  struct Readiness {
    double probe = -1;
    double line = -1;
  };
  Readiness waitUntilServing(double seconds, const std::string& line);
  // Stops the server (SIGTERM, then SIGKILL after 10 s) and reaps it.
  void stop();

  // Whether the program runs (it is reaped once it has ended).
  bool running();
  int port() const { return port_; }
  std::string output() const;
  const std::string& stateDirectory() const { return state_->path(); }
  // Seconds since the last start().
  double secondsSinceStart() const;

 private:

  std::string buildFolder_;
  std::unique_ptr<StateDirectory> state_;
  int port_ = 0;
  int scrapePort_ = 0;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace bench
