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

struct ChildProcess::Running {
  // The child stopped by `stopSignal`: stops this process's group with it, and
  // continues it once this group is continued.
  void stopWithChild(int stopSignal);
  // Continues a child that stopped by `stopSignal`, giving it the terminal's
  // foreground when this group has it.
  void continueChild(int stopSignal);

  int pid = -1;
  std::unique_ptr<SignalNotes> notes;              // while signals are passed on
  std::unique_ptr<ControllingTerminal> terminal;   // while there is job control
  // The child stopped for the terminal, which this group did not have when it was
  // continued: it goes on once this group is continued in the foreground.
  bool waitsForTerminal = false;
};

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() = default;

bool ChildProcess::start(const std::vector<std::string>& argv, bool passSignals,
                         std::string& error, int& failureExit) {
  failureExit = 126;
  if (argv.empty() || running_) {
    error = "no command";
    return false;
  }
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);

  auto running = std::make_unique<Running>();
  if (passSignals) {
    // Taken over before the child starts, so that a signal that comes while it starts
    // waits in the notes for wait(). SIGCHLD and SIGCONT only wake the waiting thread:
    // the child stopped or ended, or this process was continued.
    running->notes = std::make_unique<SignalNotes>(
        std::initializer_list<int>{SIGINT, SIGTERM, SIGCHLD, SIGCONT});
    if (!running->notes->ready()) {
      error = "cannot pass signals on: " + running->notes->error();
      return false;
    }
    running->terminal = std::make_unique<ControllingTerminal>();
    if (!running->terminal->isOpen()) running->terminal.reset();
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
  ControllingTerminal* const terminal = running->terminal.get();
  const bool handOver = terminal != nullptr && terminal->inForeground();
  if (handOver) posix_spawn_file_actions_addtcsetpgrp_np(&spawn.actions, terminal->descriptor());

  pid_t pid = -1;
  const int failure = ::posix_spawnp(&pid, pointers[0], &spawn.actions, &spawn.attributes,
                                     pointers.data(), environ);
  if (failure != 0) {
    // The child may have taken the foreground before its program failed to start.
    if (handOver && !terminal->inForeground()) terminal->takeBack();
    error = std::strerror(failure);
    if (failure == ENOENT) failureExit = 127;
    return false;
  }
  running->pid = pid;
  running_ = std::move(running);
  return true;
}

int ChildProcess::wait() {
  if (!running_) return 126;
  Running& running = *running_;
  const int pid = running.pid;
  bool looked = false;
  for (;;) {
    // Looked at without reaping it (WNOWAIT). With notes to act on, without waiting
    // either: a note that comes after this look wakes next() below.
    siginfo_t seen{};
    const int options =
        WEXITED | WNOWAIT | (running.notes ? WNOHANG : 0) | (running.terminal ? WSTOPPED : 0);
    if (::waitid(P_PID, static_cast<id_t>(pid), &seen, options) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (seen.si_pid == pid) {
      if (seen.si_code != CLD_STOPPED) {
        looked = true;
        break;
      }
      siginfo_t taken{};  // the stop is taken, so that the next look sees what follows it
      ::waitid(P_PID, static_cast<id_t>(pid), &taken, WSTOPPED | WNOHANG);
      running.stopWithChild(seen.si_status);
      continue;
    }
    const int signal = running.notes ? running.notes->next() : 0;
    if (isPassedOn(signal)) {
      ::kill(pid, signal);
    } else if (signal == SIGCONT && running.waitsForTerminal) {
      running.continueChild(SIGTTIN);
    } else if (signal == 0) {
      running.notes.reset();  // cannot happen while the pipe is open; wait without notes then
    }
  }

  // The child has ended but is not reaped yet, and until it is, the system gives its
  // process id (and so its group's number) to no other process. Every signal passed on
  // to it went out from this thread, before this point: none can reach a process that
  // took the id over, as one sent from the signal handler could, by a handler that read
  // the id on another thread just before the reaping. A signal that comes from here on
  // is noted and dropped.
  ControllingTerminal* const terminal = running.terminal.get();
  if (terminal != nullptr && terminal->foregroundGroup() == pid) terminal->takeBack();
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // The terminal goes before the notes, as the members are destroyed.
  running_.reset();
  if (!looked || reaped < 0) return 126;
  return exitCodeOf(status);
}

bool ChildProcess::sendSignal(int signal) {
  // Never after the reaping: wait() forgets the child first.
  return running_ && ::kill(running_->pid, signal) == 0;
}

void ChildProcess::Running::stopWithChild(int stopSignal) {
  if (terminal->foregroundGroup() == pid) terminal->takeBack();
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

void ChildProcess::Running::continueChild(int stopSignal) {
  if (terminal->inForeground()) {
    terminal->giveTo(pid);
  } else if (stopSignal == SIGTTIN || stopSignal == SIGTTOU) {
    // Continued in the background (bg): the child would stop for the terminal again at
    // once. It goes on when this group is continued in the foreground (a SIGCONT).
    waitsForTerminal = true;
    return;
  }
  waitsForTerminal = false;
  ::kill(-pid, SIGCONT);
}

}  // namespace vorn::client
