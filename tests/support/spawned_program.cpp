#include "tests/support/spawned_program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long the output of a program that has ended is read on. Its end closed its
// pipes, so this ends at once unless a process it left behind still holds them.
constexpr auto drainPatience = std::chrono::seconds(2);

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A descriptor that becomes readable when the process ends, so that a wait for the end
// needs no polling; -1 where the kernel has none (before Linux 5.3).
int processDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends close on exec, so that no program started meanwhile (by this
// test or another thread) keeps one open; the ends a program gets as its standard
// streams are copies. Ends still held here close with the object.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;

  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
  }
  ~Pipe() {
    closeDescriptor(readEnd);
    closeDescriptor(writeEnd);
  }
};

// Reads everything `fd` holds now into `sink`. Returns false when the pipe has ended.
bool readAvailable(int fd, std::string& sink) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::vector<std::string> environmentWith(const SpawnedProgram::Environment& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& variable : extra) replaced = replaced || variable.first == name;
    if (!replaced) result.push_back(text);
  }
  for (const auto& variable : extra) result.push_back(variable.first + "=" + variable.second);
  return result;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the child needs between fork and exec, made before the fork: the test
// process has other threads, so the child may only make calls that are safe after a
// fork (no allocation, no locks).
struct ChildPlan {
  pid_t parent = -1;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input = -1;
  int output = -1;
  int errors = -1;
  int failureReport = -1;  // gets errno when the program cannot be made to run
  bool ownProcessGroup = false;
  bool dropToNobody = false;
  bool setFileLimit = false;
  rlimit fileLimit{};
};

[[noreturn]] void becomeProgram(const ChildPlan& plan) {
  if (plan.ownProcessGroup) ::setpgid(0, 0);
  // Before the death signal, which a change of user clears.
  if (plan.dropToNobody) {
    constexpr uid_t nobody = SpawnedProgram::unprivilegedUser;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      const int error = errno;
      (void)!::write(plan.failureReport, &error, sizeof error);
      ::_exit(127);
    }
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The test process may have ended before the line above took effect.
  if (::getppid() != plan.parent) ::_exit(127);

  // The test process may block or ignore signals (a server under test ignores
  // SIGPIPE); exec keeps both, and the program must start as a service manager starts
  // it.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);

  bool ready = ::dup2(plan.input, STDIN_FILENO) >= 0 && ::dup2(plan.output, STDOUT_FILENO) >= 0 &&
               ::dup2(plan.errors, STDERR_FILENO) >= 0;
  if (ready && plan.setFileLimit) ready = ::setrlimit(RLIMIT_NOFILE, &plan.fileLimit) == 0;
  if (ready) ::execve(plan.program, plan.argv, plan.envp);
  const int error = errno;
  (void)!::write(plan.failureReport, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

SpawnedProgram::SpawnedProgram(const Launch& launch) : ownProcessGroup_(launch.ownProcessGroup) {
  std::vector<std::string> argumentTexts{launch.argv0.empty() ? launch.program : launch.argv0};
  argumentTexts.insert(argumentTexts.end(), launch.arguments.begin(), launch.arguments.end());
  const std::vector<char*> argv = pointersTo(argumentTexts);
  std::vector<std::string> environmentTexts = environmentWith(launch.environment);
  const std::vector<char*> envp = pointersTo(environmentTexts);

  Pipe input;
  Pipe output;
  Pipe errors;
  Pipe failureReport;
  if (!input.open() || !failureReport.open()) return;
  int outputFile = -1;
  ChildPlan plan;
  switch (launch.streams) {
    case Streams::together:
      if (!output.open()) return;
      plan.output = plan.errors = output.writeEnd;
      break;
    case Streams::apart:
      if (!output.open() || !errors.open()) return;
      plan.output = output.writeEnd;
      plan.errors = errors.writeEnd;
      break;
    case Streams::toFile:
      outputFile = ::open(launch.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (outputFile < 0) return;
      plan.output = plan.errors = outputFile;
      break;
  }
  plan.parent = ::getpid();
  plan.dropToNobody = launch.unprivileged && ::geteuid() == 0;
  // A build folder may lie under one only root may enter (a clone in root's home, a
  // folder made by mktemp): the user nobody runs a copy from a folder open to all.
  std::string program = launch.program;
  if (plan.dropToNobody) {
    char pattern[] = "/tmp/vorn-program-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    programCopyFolder_ = pattern;
    program = programCopyFolder_ + "/" + std::filesystem::path(launch.program).filename().string();
    std::error_code failure;
    std::filesystem::copy_file(launch.program, program, failure);
    if (failure || ::chmod(pattern, 0755) != 0 || ::chmod(program.c_str(), 0755) != 0) return;
  }
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.input = input.readEnd;
  plan.failureReport = failureReport.writeEnd;
  plan.ownProcessGroup = launch.ownProcessGroup;
  if (launch.openFileLimit || launch.openFileHardLimit) {
    plan.setFileLimit = ::getrlimit(RLIMIT_NOFILE, &plan.fileLimit) == 0;
    if (launch.openFileHardLimit) plan.fileLimit.rlim_max = static_cast<rlim_t>(*launch.openFileHardLimit);
    if (launch.openFileLimit) plan.fileLimit.rlim_cur = static_cast<rlim_t>(*launch.openFileLimit);
    plan.fileLimit.rlim_cur = std::min(plan.fileLimit.rlim_cur, plan.fileLimit.rlim_max);
  }

  const pid_t pid = ::fork();
  if (pid == 0) becomeProgram(plan);
  if (outputFile >= 0) ::close(outputFile);
  if (pid < 0) return;
  // Also here, as either side may run first: the group must exist before it is killed.
  if (launch.ownProcessGroup) ::setpgid(pid, pid);

  // The report pipe ends without a word when exec closes the child's end.
  closeDescriptor(failureReport.writeEnd);
  int error = 0;
  ssize_t n;
  while ((n = ::read(failureReport.readEnd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }

  pid_ = pid;
  std::swap(inputFd_, input.writeEnd);
  std::swap(outputFd_, output.readEnd);
  std::swap(errorsFd_, errors.readEnd);
  for (int fd : {outputFd_, errorsFd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  processFd_ = processDescriptor(pid_);
}

SpawnedProgram::~SpawnedProgram() {
  closeInput();
  if (started() && !reapIfEnded()) {
    ::kill(ownProcessGroup_ ? -pid_ : pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeDescriptor(outputFd_);
  closeDescriptor(errorsFd_);
  closeDescriptor(processFd_);
  if (!programCopyFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(programCopyFolder_, ignored);
  }
}

bool SpawnedProgram::writeInput(const std::string& text) {
  if (inputFd_ < 0) return false;
  // A program that has stopped reading must fail the write, not end the test process
  // with SIGPIPE: the signal is held back on this thread and, if the write raised it,
  // taken away again.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);

  bool written = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(inputFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = false;
      if (errno == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &now);
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  return written;
}

void SpawnedProgram::closeInput() { closeDescriptor(inputFd_); }

bool SpawnedProgram::readSome(int timeoutMs) {
  pollfd ready[2];
  nfds_t count = 0;
  for (int fd : {outputFd_, errorsFd_}) {
    if (fd >= 0) ready[count++] = pollfd{fd, POLLIN, 0};
  }
  if (count == 0) return false;
  if (::poll(ready, count, timeoutMs) > 0) {
    for (nfds_t i = 0; i < count; ++i) {
      if (ready[i].revents == 0) continue;
      const bool isOutput = ready[i].fd == outputFd_;
      if (!readAvailable(ready[i].fd, isOutput ? output_ : errors_)) {
        closeDescriptor(isOutput ? outputFd_ : errorsFd_);
      }
    }
  }
  return outputFd_ >= 0 || errorsFd_ >= 0;
}

bool SpawnedProgram::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t found = output_.find(text, searchFrom_);
    if (found != std::string::npos) {
      searchFrom_ = found + text.size();
      return true;
    }
    if (outputFd_ < 0 || Clock::now() >= deadline) return false;
    readSome(millisecondsUntil(deadline));
  }
}

bool SpawnedProgram::reapIfEnded() {
  if (exitCode_) return true;
  if (!started()) return false;
  // Looked at without reaping: until it is reaped, the ended program keeps its process
  // id, and so the number of its group, from being given to another process.
  siginfo_t ended{};
  int looked;
  do {
    looked = ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT);
  } while (looked < 0 && errno == EINTR);
  if (looked != 0 || ended.si_pid != pid_) return false;
  if (ownProcessGroup_) ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

bool SpawnedProgram::sendSignal(int signal) {
  if (!started() || exitCode_) return false;
  return ::kill(pid_, signal) == 0;
}

std::optional<int> SpawnedProgram::exitCode() {
  reapIfEnded();
  return exitCode_;
}

std::optional<int> SpawnedProgram::waitForExit(std::chrono::milliseconds timeout) {
  if (!started()) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + timeout;
  // Without a process descriptor the end is noticed at the next of these slices.
  constexpr int sliceWithoutProcessFd = 20;
  for (;;) {
    if (reapIfEnded()) {
      const Clock::time_point drainDeadline = Clock::now() + drainPatience;
      while (readSome(millisecondsUntil(drainDeadline)) && Clock::now() < drainDeadline) {
      }
      return exitCode_;
    }
    const int left = millisecondsUntil(deadline);
    if (left == 0) return std::nullopt;
    pollfd watched[3];
    nfds_t count = 0;
    for (int fd : {outputFd_, errorsFd_, processFd_}) {
      if (fd >= 0) watched[count++] = pollfd{fd, POLLIN, 0};
    }
    ::poll(watched, count, processFd_ >= 0 ? left : std::min(left, sliceWithoutProcessFd));
    readSome(0);
  }
}

ProgramRun runToEnd(SpawnedProgram::Launch launch, std::chrono::milliseconds timeout) {
  launch.streams = SpawnedProgram::Streams::apart;
  ProgramRun run;
  SpawnedProgram program(launch);
  if (!program.started()) {
    ADD_FAILURE() << "cannot start " << launch.program;
    return run;
  }
  program.closeInput();
  const std::optional<int> exitCode = program.waitForExit(timeout);
  run.output = program.output();
  run.errors = program.errors();
  if (!exitCode) {
    ADD_FAILURE() << launch.program << " still ran after " << timeout.count()
                  << " ms; its output so far:\n"
                  << run.output << run.errors;
    return run;
  }
  run.exitCode = *exitCode;
  return run;
}
