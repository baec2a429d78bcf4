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

// How long a stopped or killed program may take to end.
constexpr auto stopPatience = 10s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ServerProcess::ServerProcess(const std::string& outputPath, Options options)
    : outputPath_(outputPath) {
  SpawnedProgram::Launch launch(options.program);
  launch.argv0 = "vorn-server";
  launch.environment = {{"NO_COLOR", "1"}};
  launch.environment.insert(launch.environment.end(), options.environment.begin(),
                            options.environment.end());
  // Nobody reads the output while the server is under load, and a pipe would stall it.
  launch.streams = SpawnedProgram::Streams::toFile;
  launch.outputFile = outputPath_;
  launch.openFileLimit = options.fileLimitSoft;
  launch.openFileHardLimit = options.fileLimitHard;
  // The instance marker follows the state directory, which is the test's own: no other
  // server holds it, so the server starts at once.
  program_ = std::make_unique<SpawnedProgram>(launch);
  if (!program_->started()) {
    program_.reset();
    return;
  }
  if (!options.keepInputOpen) program_->closeInput();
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

bool ServerProcess::sendSignal(int signal) { return program_ && program_->sendSignal(signal); }

void ServerProcess::stop() {
  if (!program_) return;
  program_->sendSignal(SIGTERM);
  program_->waitForExit(stopPatience);
  killHard();
}

std::string ServerProcess::output() const { return readFile(outputPath_); }

}  // namespace rel
