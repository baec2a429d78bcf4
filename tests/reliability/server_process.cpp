// Starting, probing, killing and reaping the server program for the reliability tests.
#include "tests/reliability/server_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/reliability/http_client.h"

extern char** environ;

namespace rel {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Forks and execs the program; returns its pid and the write end of its input pipe.
pid_t launch(const std::string& outputPath, const ServerProcess::Options& options,
             int& inputFd) {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return -1;
  const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output < 0) {
    ::close(input[0]);
    ::close(input[1]);
    return -1;
  }
  // Everything the child needs is built before fork: after it, only calls that are
  // safe between fork and exec.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("NO_COLOR=", 0) != 0) environment.emplace_back(*e);
  }
  environment.emplace_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VORN_SERVER_PATH;
  std::string argv0 = "vorn-server";
  char* argv[] = {argv0.data(), nullptr};
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (options.fileLimitHard) limit.rlim_max = static_cast<rlim_t>(*options.fileLimitHard);
  limit.rlim_cur = std::min(static_cast<rlim_t>(options.fileLimitSoft), limit.rlim_max);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output);
  if (pid < 0) {
    ::close(input[1]);
    return -1;
  }
  inputFd = input[1];
  if (!options.keepInputOpen) {
    ::close(inputFd);
    inputFd = -1;
  }
  return pid;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& outputPath, Options options)
    : outputPath_(outputPath) {
  pid_ = launch(outputPath_, options, inputFd_);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) killHard();
  if (inputFd_ >= 0) ::close(inputFd_);
}

bool ServerProcess::reap(bool wait) {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  if (done == pid_ || (done < 0 && errno == ECHILD)) {
    pid_ = -1;
    if (inputFd_ >= 0) {
      ::close(inputFd_);
      inputFd_ = -1;
    }
    return true;
  }
  return false;
}

bool ServerProcess::running() { return !reap(false); }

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
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  return when;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (reap(false)) return;
    std::this_thread::sleep_for(20ms);
  }
  killHard();
}

std::string ServerProcess::output() const { return readFile(outputPath_); }

}  // namespace rel
