// Child processes, their job control and signal passing on POSIX.
#include "tools/client/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/client/controlling_terminal.h"
#include "tools/client/signal_notes.h"

extern char** environ;

namespace vorn::client {
namespace {

bool isPassedOn(int signal) { return signal == SIGINT || signal == SIGTERM; }

// What a shell reports for a child's wait status.
int exitCodeOf(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The attributes and file actions of one posix_spawn call.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() = default;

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

  if (passSignals) {
    // Taken over before the child starts, so that a signal that comes while it starts
    // waits in the notes for wait(). SIGCHLD and SIGCONT only wake the waiting thread:
    // the child stopped or ended, or this process was continued.
    notes_ = std::make_unique<SignalNotes>(
        std::initializer_list<int>{SIGINT, SIGTERM, SIGCHLD, SIGCONT});
    if (!notes_->ready()) {
      error = "cannot pass signals on: " + notes_->error();
      notes_.reset();
      return false;
    }
    terminal_ = std::make_unique<ControllingTerminal>();
    if (!terminal_->isOpen()) terminal_.reset();
  }

  // The child starts with the default handling of the passed signals, whatever this
  // process inherited, and with no signal blocked.
  SpawnSettings spawn;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  posix_spawnattr_setsigmask(&spawn.attributes, &noneBlocked);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (passSignals) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawn.attributes, 0);  // a group of its own, numbered as it
  }
  posix_spawnattr_setflags(&spawn.attributes, flags);
  // The child takes the foreground itself, in its own group and before its program
  // runs: a program that reads the terminal at once must not find itself in the
  // background. Only from the foreground: this process cannot give what it has not.
  const bool handOver = terminal_ && terminal_->inForeground();
  if (handOver) posix_spawn_file_actions_addtcsetpgrp_np(&spawn.actions, terminal_->descriptor());

  pid_t pid = -1;
  const int failure = ::posix_spawnp(&pid, pointers[0], &spawn.actions, &spawn.attributes,
                                     pointers.data(), environ);
  if (failure != 0) {
    // The child may have taken the foreground before its program failed to start.
    if (handOver && !terminal_->inForeground()) terminal_->takeBack();
    terminal_.reset();
    notes_.reset();
    error = std::strerror(failure);
    if (failure == ENOENT) failureExit = 127;
    return false;
  }
  pid_ = pid;
  return true;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return 126;
  bool looked = false;
  for (;;) {
    // Looked at without reaping it (WNOWAIT). With notes to act on, without waiting
    // either: a note that comes after this look wakes next() below.
    siginfo_t seen{};
    const int options =
        WEXITED | WNOWAIT | (notes_ ? WNOHANG : 0) | (terminal_ ? WSTOPPED : 0);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &seen, options) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (seen.si_pid == pid_) {
      if (seen.si_code != CLD_STOPPED) {
        looked = true;
        break;
      }
      siginfo_t taken{};  // the stop is taken, so that the next look sees what follows it
      ::waitid(P_PID, static_cast<id_t>(pid_), &taken, WSTOPPED | WNOHANG);
      stopWithChild(seen.si_status);
      continue;
    }
    const int signal = notes_ ? notes_->next() : 0;
    if (isPassedOn(signal)) {
      ::kill(pid_, signal);
    } else if (signal == SIGCONT && waitsForTerminal_) {
      continueChild(SIGTTIN);
    } else if (signal == 0) {
      notes_.reset();  // cannot happen while the pipe is open; wait without notes then
    }
  }

  // The child has ended but is not reaped yet, and until it is, the system gives its
  // process id (and so its group's number) to no other process. Every signal passed on
  // to it went out from this thread, before this point: none can reach a process that
  // took the id over, as one sent from the signal handler could, by a handler that read
  // the id on another thread just before the reaping. A signal that comes from here on
  // is noted and dropped.
  if (terminal_ && terminal_->foregroundGroup() == pid_) terminal_->takeBack();
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  pid_ = -1;
  terminal_.reset();
  notes_.reset();
  if (!looked || reaped < 0) return 126;
  return exitCodeOf(status);
}

bool ChildProcess::sendSignal(int signal) {
  // Never after the reaping: wait() forgets the child first.
  return pid_ > 0 && ::kill(pid_, signal) == 0;
}

void ChildProcess::stopWithChild(int stopSignal) {
  if (terminal_->foregroundGroup() == pid_) terminal_->takeBack();
  // This whole group stops, as the terminal stopped it when the child was still in it:
  // the shell that waits for this job sees it stop, and continues it (fg, bg). A child
  // stopped by SIGSTOP stops this group with SIGTSTP: in an orphaned group, which no
  // shell could continue, the system drops SIGTSTP, SIGTTIN and SIGTTOU instead of
  // stopping, and the child is then continued at once. SIGTTOU, blocked on this thread
  // (ControllingTerminal), is let through for the stop.
  const int signal = stopSignal == SIGSTOP ? SIGTSTP : stopSignal;
  sigset_t terminalOutput;
  sigemptyset(&terminalOutput);
  sigaddset(&terminalOutput, SIGTTOU);
  sigset_t previous;
  ::pthread_sigmask(SIG_UNBLOCK, &terminalOutput, &previous);
  ::kill(0, signal);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Here once continued.
  continueChild(stopSignal);
}

void ChildProcess::continueChild(int stopSignal) {
  if (terminal_->inForeground()) {
    terminal_->giveTo(pid_);
  } else if (stopSignal == SIGTTIN || stopSignal == SIGTTOU) {
    // Continued in the background (bg): the child would stop for the terminal again at
    // once. It goes on when this group is continued in the foreground (a SIGCONT).
    waitsForTerminal_ = true;
    return;
  }
  waitsForTerminal_ = false;
  ::kill(-pid_, SIGCONT);
}

}  // namespace vorn::client
