// Stop requests on POSIX: the signal handler writes one byte into a pipe, which the
// waiting thread reads. Any thread may receive the signal; only the pipe is touched in
// the handler, which is safe there.
#include "platform/stop_request.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace platform {
namespace {

int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  (void)!::write(stopPipe[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

void catchStopRequests() {
  if (stopPipe[0] >= 0) return;
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void waitForStopRequest() {
  if (stopPipe[0] < 0) return;
  char byte;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
