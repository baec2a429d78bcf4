// Child processes and signal passing on POSIX.
#include "tools/client/child_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorn::client {
namespace {

const int passedSignals[] = {SIGINT, SIGTERM};

// Read by the signal handler: the child to pass signals to (0 before it exists), and a
// signal that came before it did. The handler runs on whichever thread the signal
// lands on (the lease holder's renewal thread as well as the waiting one), so these
// are atomics, not volatile sig_atomic_t, which only serves a handler on the thread
// it interrupts; lock-free atomics are safe in a signal handler.
std::atomic<pid_t> passTo{0};
std::atomic<int> pendingSignal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
struct sigaction previousActions[2];

void passSignal(int signal, siginfo_t* info, void*) {
  // A positive code means the kernel sent it, as the terminal driver does on Ctrl+C to
  // the whole foreground group, child included.
  if (info != nullptr && info->si_code > 0) return;
  // Read once: wait() clears it on another thread, and kill(0) would signal our
  // whole process group.
  const pid_t child = passTo;
  if (child > 0) {
    // The interrupted waitpid reads errno right after this returns: a failed kill
    // (the child already gone) must not turn its EINTR into another error.
    const int interruptedErrno = errno;
    ::kill(child, signal);
    errno = interruptedErrno;
  } else {
    pendingSignal = signal;
  }
}

void installPassing() {
  passTo = 0;
  pendingSignal = 0;
  struct sigaction action {};
  action.sa_sigaction = passSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 2; ++i) ::sigaction(passedSignals[i], &action, &previousActions[i]);
}

void removePassing() {
  for (int i = 0; i < 2; ++i) ::sigaction(passedSignals[i], &previousActions[i], nullptr);
  passTo = 0;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (passing_) removePassing();
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool passSignals,
                         std::string& error, int& failureExit) {
  failureExit = 126;
  if (argv.empty() || pid_ > 0) {
    error = "no command";
    return false;
  }
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);

  // The child starts with the default handling of the passed signals, whatever this
  // process has installed, and with no signal blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : passedSignals) sigaddset(&defaults, signal);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &noneBlocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Installed first, so that a signal that comes while the child starts is not lost.
  if (passSignals) {
    installPassing();
    passing_ = true;
  }
  pid_t pid = -1;
  const int failure =
      ::posix_spawnp(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) {
    if (passing_) removePassing();
    passing_ = false;
    error = std::strerror(failure);
    if (failure == ENOENT) failureExit = 127;
    return false;
  }
  pid_ = pid;
  if (passing_) {
    passTo = pid;
    const int pending = pendingSignal;
    if (pending != 0) ::kill(pid, pending);
  }
  return true;
}

int ChildProcess::wait() {
  int status = 0;
  pid_t ended = -1;
  do {
    ended = ::waitpid(pid_, &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (passing_) removePassing();
  passing_ = false;
  pid_ = -1;
  if (ended < 0) return 126;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

bool ChildProcess::sendSignal(int signal) {
  return pid_ > 0 && ::kill(pid_, signal) == 0;
}

}  // namespace vorn::client
