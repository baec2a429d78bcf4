/*
 * Runs a server build as a child process and drives it from outside. The constructor writes a port
 * and the loopback address through vornctl. start forks vorn-server with the state directory in
 * its environment and its output in server.out, and waitUntilServing polls a probe request and
 * that output. Every child is started through launch, and running reaps the server without
 * blocking, so pid_ is -1 once it has ended.
 */
#include "bench/server_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "bench/etcd_gateway.h"
#include "bench/etcd_member.h"
#include "bench/load_client.h"

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Starts `arguments` with STATE_DIRECTORY set to `state`, standard input from /dev/null
// and standard output and error appended to `outputPath`.
pid_t launch(const std::vector<std::string>& arguments, const std::string& state,
             const std::string& outputPath) {
  // The two given entries come first, and any inherited STATE_DIRECTORY or NO_COLOR entry is
  // dropped below, so the child sees each name once.
  std::vector<std::string> environment{"STATE_DIRECTORY=" + state, "NO_COLOR=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("STATE_DIRECTORY=", 0) != 0 && entry.rfind("NO_COLOR=", 0) != 0) {
      environment.push_back(entry);
    }
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // In the child, a file that fails to open leaves the inherited descriptor in place. execve takes
  // argv[0] as a path, with no PATH search, and if it fails the child exits with 127, which
  // vornctl treats as a failure.
  if (pid == 0) {
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (input >= 0) ::dup2(input, 0);
    if (output >= 0) {
      ::dup2(output, 1);
      ::dup2(output, 2);
    }
    std::vector<char*> argv, envp;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether a GET of the probe on 127.0.0.1:port is answered "OK".
bool probeAnswered(int port) {
  LoadPlan plan;
  plan.port = port;
  plan.connections = 1;
  plan.limit = 1;
  plan.seconds = 1;
  // One request on one connection within a second; it counts as completed only when the body is
  // exactly OK.
  plan.request = [](std::uint64_t) { return std::string("GET /vorn/probe HTTP/1.0\r\n\r\n"); };
  plan.acceptReply = [](std::uint64_t, const std::string& body) { return body == "OK"; };
  return runLoad(plan).completed == 1;
}

}  // namespace

ServerProgram::ServerProgram(const std::string& buildFolder, const std::string& stateParent)
    : buildFolder_(buildFolder), state_(std::make_unique<StateDirectory>(stateParent)) {
  port_ = freePort();
  vornctl({"set", "port", std::to_string(port_)});
  vornctl({"set", "address", "127.0.0.1"});
}

ServerProgram::~ServerProgram() { stop(); }

void ServerProgram::listenForScrapes() {
  scrapePort_ = freePort();
  vornctl({"set", "metrics-listen", "127.0.0.1:" + std::to_string(scrapePort_)});
}

double ServerProgram::scrapedValue(const std::string& name) const {
  try {
    // Any exception from the scrape becomes -1, the same value as a missing line.
    return bench::scrapedValue(scrapePort_, name);
  } catch (const std::exception&) {
    return -1;
  }
}

std::string ServerProgram::vornctl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{buildFolder_ + "/tools/vornctl/vornctl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::string outputPath = state_->path() + "/vornctl.out";
  // launch appends to this file, so it is removed first to keep earlier calls' output out of this
  // result and out of the error text.
  std::remove(outputPath.c_str());
  const pid_t pid = launch(command, state_->path(), outputPath);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal or any nonzero status throws with the captured output, including 127 from a
  // failed exec.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string text;
    for (const std::string& word : arguments) text += " " + word;
    throw std::runtime_error(buildFolder_ + ": vornctl" + text + " failed: " + readFile(outputPath));
  }
  return readFile(outputPath);
}

void ServerProgram::start() {
  started_ = Clock::now();
  pid_ = launch({buildFolder_ + "/vorn-server"}, state_->path(), state_->path() + "/server.out");
}

bool ServerProgram::running() {
  if (pid_ < 0) return false;
  // A child that has ended is reaped here and forgotten, so stop does not signal it again.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ >= 0;
}

ServerProgram::Readiness ServerProgram::waitUntilServing(double seconds, const std::string& line) {
  Readiness ready;
  // Records only the first sighting; output() rereads the whole file on each call.
  const auto lookForLine = [&] {
    if (ready.line < 0 && output().find(line) != std::string::npos) ready.line = secondsSince(started_);
  };
  // Polls every 5 ms until the probe is answered, the program ends, or `seconds` have passed since
  // start.
  while (ready.probe < 0 && running() && secondsSince(started_) < seconds) {
    lookForLine();
    if (probeAnswered(port_)) ready.probe = secondsSince(started_);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto lineDeadline = Clock::now() + std::chrono::seconds(1);
  // The line may be logged after the first answered probe, so it is watched up to a second longer,
  // even when no probe was answered.
  for (lookForLine(); ready.line < 0 && Clock::now() < lineDeadline; lookForLine()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready;
}

void ServerProgram::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (running() && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still running after 10 s of polling every 10 ms, so it gets SIGKILL and a blocking waitpid.
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

double ServerProgram::secondsSinceStart() const { return secondsSince(started_); }

std::string ServerProgram::output() const { return readFile(state_->path() + "/server.out"); }

}  // namespace bench
