/*
 * Forks child processes that call isAlreadyRunning(), so tests can ask about the machine-wide
 * instance marker or claim it. instanceMarkerHeld asks in a child that ends at once, and the
 * child's exit code carries the answer. MarkerHolder's child claims the marker, writes one byte to
 * the ready pipe, and then blocks reading the release pipe. It ends once the parent closes its
 * write end, which release() does before it reaps the child.
 */
#include "tools/vornctl/test_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/instance.h"

namespace vornctl::testing {
namespace {

int waitForExit(pid_t pid) {
  int status = 0;
  // A signal that interrupts waitpid does not end the wait; any other error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus its number, as shells report it: SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

bool instanceMarkerHeld() {
  const pid_t child = fork();
  if (child == 0) _exit(isAlreadyRunning() ? 1 : 0);
  // A failed fork reports the marker as held.
  if (child < 0) return true;
  return waitForExit(child) != 0;
}

MarkerHolder::MarkerHolder() {
  int ready[2];
  int releasePipe[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(releasePipe, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    // Only the test process may hold the write end: the read below ends when it closes.
    close(releasePipe[1]);
    close(ready[0]);
    isAlreadyRunning();
    const char claimed = 'y';
    (void)!write(ready[1], &claimed, 1);
    close(ready[1]);
    char ignored;
    while (read(releasePipe[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(releasePipe[0]);
  releaseWriteEnd_ = releasePipe[1];
  if (child < 0) {
    closeIfOpen(releaseWriteEnd_);
    close(ready[0]);
    return;
  }
  pid_ = child;
  char answer = 0;
  ssize_t n;
  // `n` is 0 when the child ended without writing, and then started_ stays false.
  while ((n = read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  started_ = n == 1;
}

void MarkerHolder::release() {
  // Closing the write end first is what ends the child's blocking read. pid_ is set back to -1, so
  // the destructor does not wait a second time after an explicit release().
  closeIfOpen(releaseWriteEnd_);
  if (pid_ > 0) waitForExit(pid_);
  pid_ = -1;
  started_ = false;
}

MarkerHolder::~MarkerHolder() { release(); }

}  // namespace vornctl::testing
