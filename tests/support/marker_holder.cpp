#include "tests/support/marker_holder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/instance.h"

namespace {

// The exit status of `pid`, or -1 when it ended by a signal or could not be waited for.
int exitStatusOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes every descriptor the child inherited but `keepA` and `keepB`: the release
// pipe of an earlier holder must stay with the test process alone, or that holder
// would not see its pipe close.
void closeOtherDescriptors(int keepA, int keepB) {
  const unsigned low = static_cast<unsigned>(std::min(keepA, keepB));
  const unsigned high = static_cast<unsigned>(std::max(keepA, keepB));
  if (low > 3) ::close_range(3, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0U, 0);
}

}  // namespace

bool newProcessSeesAServer() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(isAlreadyRunning() ? 1 : 0);
  if (child < 0) return true;
  return exitStatusOf(child) != 0;
}

MarkerHolder::MarkerHolder() {
  int ready[2];
  int releasePipe[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(releasePipe, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    closeOtherDescriptors(ready[1], releasePipe[0]);
    const char answer = isAlreadyRunning() ? 'n' : 'y';
    (void)!::write(ready[1], &answer, 1);
    ::close(ready[1]);
    // Ends on the release byte, or when the test process has ended and with it the
    // pipe's only write end.
    char ignored;
    while (::read(releasePipe[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(releasePipe[0]);
  releaseWriteEnd_ = releasePipe[1];
  if (child < 0) {
    closeIfOpen(releaseWriteEnd_);
    ::close(ready[0]);
    return;
  }
  pid_ = child;
  char answer = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  holds_ = n == 1 && answer == 'y';
}

void MarkerHolder::release() {
  if (releaseWriteEnd_ >= 0) {
    const char go = 'x';
    (void)!::write(releaseWriteEnd_, &go, 1);
  }
  reap();
}

void MarkerHolder::killHard() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  reap();
}

void MarkerHolder::reap() {
  closeIfOpen(releaseWriteEnd_);
  if (pid_ > 0) exitStatusOf(pid_);
  pid_ = -1;
  holds_ = false;
}

MarkerHolder::~MarkerHolder() { release(); }
