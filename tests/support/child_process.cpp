/*
 * Starts a test's program with posix_spawn, with its standard input on one pipe and its standard
 * output and error merged on another, and drives it through waits that all end by a deadline. The
 * constructor sets pid_ and the descriptors only when the spawn succeeds, so the other methods
 * check started() or a descriptor first. readSome gathers output into output_ and is shared by
 * readUntil and waitForExit. reapIfEnded stores exitCode_ once; after that, sendSignal refuses and
 * waitForExit returns at once. The destructor closes the input, then kills and reaps whatever
 * still runs.
 */
#include "tests/support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here because the included headers need not declare it; environmentWith copies from it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so a passed deadline gives poll a timeout of 0 (return at once) and never a
// negative one, which poll takes as waiting forever.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A descriptor that becomes readable when the process ends, so that a wait for the end
// needs no polling; -1 where the kernel has none (before Linux 5.3).
int processDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  // Yields -1 when the call fails at run time, for example on an older kernel; waitForExit then
  // falls back to fixed slices.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Resetting to -1 lets closeInput run from both the test and the destructor without closing a
// descriptor twice.
void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Keeps each inherited entry unless an extra variable has the same name, then appends the extras;
// e.g. PATH=/bin and HOME=/root with extra {HOME, /x} give PATH=/bin, HOME=/x. An entry without
// '=' is compared whole, and a name given twice in extra is appended twice.
std::vector<std::string> environmentWith(const ChildProcess::Environment& extra) {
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

ChildProcess::ChildProcess(const std::string& program, const std::string& argv0,
                           const Environment& extraEnvironment) {
  int input[2];
  int output[2];
  // Close-on-exec keeps these ends out of this and other spawned programs; the dup2 actions give
  // the child its own copies without that flag.
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error share one pipe, so output_ holds both in the order the program wrote
  // them.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);

  // The test process may ignore or block signals (a server under test ignores SIGPIPE);
  // the program must start with the dispositions a service manager would give it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Besides resetting these signals to their default action, the empty mask set below unblocks
  // every signal in the child.
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The vector must outlive posix_spawn, because environmentPointers points into its strings.
  std::vector<std::string> environment = environmentWith(extraEnvironment);
  std::vector<char*> environmentPointers;
  for (std::string& entry : environment) environmentPointers.push_back(entry.data());
  environmentPointers.push_back(nullptr);
  std::string name = argv0;
  char* arguments[] = {name.data(), nullptr};

  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno; on failure pid_ stays -1, so
  // started() is false.
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments,
                                  environmentPointers.data());
  // The parent's copies of the child's pipe ends are closed next, so once the program exits no
  // writer is left and readSome sees the end of output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ::close(output[1]);
  if (error != 0) {
    ::close(input[1]);
    ::close(output[0]);
    return;
  }
  pid_ = pid;
  inputFd_ = input[1];
  // The output end is made non-blocking on the next line, so readSome can drain it until EAGAIN
  // without hanging.
  outputFd_ = output[0];
  ::fcntl(outputFd_, F_SETFL, ::fcntl(outputFd_, F_GETFL) | O_NONBLOCK);
  processFd_ = processDescriptor(pid_);
}

// Closing the input first lets a program that reads standard input see its end. A program not yet
// reaped gets SIGKILL and a blocking waitpid, retried on EINTR.
ChildProcess::~ChildProcess() {
  closeInput();
  if (started() && !reapIfEnded()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeDescriptor(outputFd_);
  closeDescriptor(processFd_);
}

bool ChildProcess::writeInput(const std::string& text) {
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

  // Partial writes are continued from `done`, and writes interrupted by a signal are retried.
  bool written = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(inputFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = false;
      // Only a SIGPIPE this write raised is taken away; one already pending before stays pending
      // for when the mask is restored. A zero timeout makes sigtimedwait take it without waiting.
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

void ChildProcess::closeInput() { closeDescriptor(inputFd_); }

// A timeout or poll error returns true, since more output may still come. Reading stops at EAGAIN;
// a read of 0 (end of output) or any other error marks the output ended.
bool ChildProcess::readSome(int timeoutMs) {
  if (outputEnded_) return false;
  pollfd ready{outputFd_, POLLIN, 0};
  const int polled = ::poll(&ready, 1, timeoutMs);
  if (polled <= 0) return true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    outputEnded_ = true;
    return false;
  }
}

// The search runs before the end check, so text already read is found even after the output ended.
// E.g. output "ab ab": the first readUntil("ab") matches at 0 and sets searchFrom_ to 2, and the
// next matches at 3.
bool ChildProcess::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t found = output_.find(text, searchFrom_);
    if (found != std::string::npos) {
      searchFrom_ = found + text.size();
      return true;
    }
    if (outputEnded_ || Clock::now() >= deadline) return false;
    readSome(millisecondsUntil(deadline));
  }
}

// Once exitCode_ is set, waitpid is never called again, for a process id that may already belong
// to another process. A signal gives 128 + its number, e.g. SIGTERM (15) gives 143.
bool ChildProcess::reapIfEnded() {
  if (exitCode_) return true;
  if (!started()) return false;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid_) return false;
  exitCode_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

// Refuses after reaping, since the process id may have been reused.
bool ChildProcess::sendSignal(int signal) {
  if (!started() || exitCode_) return false;
  return ::kill(pid_, signal) == 0;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Without a process descriptor the end is noticed at the next of these slices.
  constexpr int sliceWithoutProcessFd = 20;
  for (;;) {
    if (reapIfEnded()) {
      // What the program wrote last is still in the pipe; its end closed the pipe, so
      // this ends at once unless something else inherited it.
      const Clock::time_point drainDeadline = Clock::now() + std::chrono::seconds(2);
      // Drains for at most 2 s, for the case where another process still holds the pipe's write
      // end.
      while (readSome(millisecondsUntil(drainDeadline)) && Clock::now() < drainDeadline) {
      }
      return exitCode_;
    }
    const int left = millisecondsUntil(deadline);
    if (left == 0) return std::nullopt;
    pollfd watched[2];
    nfds_t count = 0;
    // Output is watched too, so a program that writes a lot does not stall on a full pipe while we
    // wait.
    if (!outputEnded_) watched[count++] = pollfd{outputFd_, POLLIN, 0};
    if (processFd_ >= 0) watched[count++] = pollfd{processFd_, POLLIN, 0};
    ::poll(watched, count, processFd_ >= 0 ? left : std::min(left, sliceWithoutProcessFd));
    readSome(0);
  }
}
