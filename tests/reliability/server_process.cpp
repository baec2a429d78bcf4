// Starting, probing, killing and reaping the server program for the reliability tests.
#include "tests/reliability/server_process.h"

#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/reliability/http_client.h"

namespace rel {
namespace {

using namespace std::chrono_literals;

// How long a start waits for another server program (another test, a colleague's
// run) to let go of the machine-wide marker.
constexpr auto markerPatience = 60s;
// The text the program writes when another instance holds the marker.
constexpr char alreadyRunning[] = "already running";
// How long a stopped or killed program may take to end.
constexpr auto stopPatience = 10s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool serverMarkerHeld() {
  std::ifstream in("/proc/net/unix");
  for (std::string line; std::getline(in, line);) {
    if (line.size() >= 23 && line.compare(line.size() - 23, 23, "@Global\\VornTokenServer") == 0) {
      return true;
    }
  }
  return false;
}

ServerProcess::ServerProcess(const std::string& outputPath, Options options)
    : outputPath_(outputPath) {
  SpawnedProgram::Launch launch(VORN_SERVER_PATH);
  launch.argv0 = "vorn-server";
  launch.environment = {{"NO_COLOR", "1"}};
  // Nobody reads the output while the server is under load, and a pipe would stall it.
  launch.streams = SpawnedProgram::Streams::toFile;
  launch.outputFile = outputPath_;
  launch.openFileLimit = options.fileLimitSoft;
  launch.openFileHardLimit = options.fileLimitHard;
  // Another program that holds the marker makes ours stop at once with a message; a
  // few tries ride out a neighbour that was just starting or stopping.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto giveUp = std::chrono::steady_clock::now() + markerPatience;
    while (serverMarkerHeld() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(100ms);
    }
    const std::size_t outputBefore = readFile(outputPath_).size();
    program_ = std::make_unique<SpawnedProgram>(launch);
    if (!program_->started()) {
      program_.reset();
      return;
    }
    if (!options.keepInputOpen) program_->closeInput();
    // The marker check comes first in the program: a stop for that reason is quick.
    if (!program_->waitForExit(500ms)) return;
    program_.reset();
    if (readFile(outputPath_).substr(outputBefore).find(alreadyRunning) == std::string::npos) {
      return;
    }
  }
}

ServerProcess::~ServerProcess() { killHard(); }

bool ServerProcess::running() {
  if (program_ && program_->exitCode()) program_.reset();
  return program_ != nullptr;
}

bool ServerProcess::waitUntilServing(int port, std::chrono::milliseconds timeout) {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!running()) return false;
    const Exchange probe = exchange(port, probeRequest(), 1000);
    const std::optional<std::string> body = replyBody(probe.bytes);
    if (body && *body == "OK") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::int64_t ServerProcess::killHard() {
  const std::int64_t when = static_cast<std::int64_t>(std::time(nullptr));
  if (program_) {
    // kill -9 with nothing before it, as a crash would come (the end of the object
    // closes the program's input first).
    program_->sendSignal(SIGKILL);
    program_->waitForExit(stopPatience);
    program_.reset();
  }
  return when;
}

void ServerProcess::stop() {
  if (!program_) return;
  program_->sendSignal(SIGTERM);
  program_->waitForExit(stopPatience);
  killHard();
}

std::string ServerProcess::output() const { return readFile(outputPath_); }

}  // namespace rel
