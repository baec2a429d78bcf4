// The controlling terminal on POSIX.
#include "tools/client/controlling_terminal.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace vorn::client {
namespace {

sigset_t terminalOutputSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTTOU);
  return signals;
}

}  // namespace

ControllingTerminal::ControllingTerminal() {
  // /dev/tty is the controlling terminal whatever the standard streams were redirected
  // to; opening it fails for a process that has none.
  descriptor_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (descriptor_ < 0) return;
  const sigset_t signals = terminalOutputSignal();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  unblockOnClose_ = sigismember(&previous, SIGTTOU) == 0;
}

ControllingTerminal::~ControllingTerminal() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  if (unblockOnClose_) {
    const sigset_t signals = terminalOutputSignal();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

int ControllingTerminal::foregroundGroup() const {
  return descriptor_ < 0 ? -1 : static_cast<int>(::tcgetpgrp(descriptor_));
}

bool ControllingTerminal::inForeground() const {
  return descriptor_ >= 0 && ::tcgetpgrp(descriptor_) == ::getpgrp();
}

bool ControllingTerminal::giveTo(int group) {
  return descriptor_ >= 0 && ::tcsetpgrp(descriptor_, static_cast<pid_t>(group)) == 0;
}

bool ControllingTerminal::takeBack() { return giveTo(static_cast<int>(::getpgrp())); }

}  // namespace vorn::client
