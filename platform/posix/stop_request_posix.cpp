// Stop requests on POSIX: the signal handler writes one byte into a pipe, which is
// never emptied, so that once a request has come every later look sees it. Any thread
// may receive the signal; only the pipe is touched in the handler, which is safe there,
// and it never blocks (a full pipe already says what another byte would).
// Input lines are read from the descriptor itself, beside the pipe in one poll, with a
// buffer of their own: std::cin's buffer would hold lines that poll cannot see.
#include "platform/stop_request.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

namespace platform {
namespace {

int stopPipe[2] = {-1, -1};

// Bytes read from standard input and not yet handed out as lines; whether it ended.
std::string pendingInput;
bool inputEnded = false;

extern "C" void onStopSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  (void)!::write(stopPipe[1], &byte, 1);
  errno = savedErrno;
}

bool stopArrived() {
  if (stopPipe[0] < 0) return false;
  pollfd look{stopPipe[0], POLLIN, 0};
  return ::poll(&look, 1, 0) == 1;
}

// Moves the first line of the pending input into `line`. Returns false when it holds
// no whole line (at the end of the input, whatever is left is one).
bool takePendingLine(std::string& line) {
  const std::string::size_type end = pendingInput.find('\n');
  if (end == std::string::npos) {
    if (!inputEnded || pendingInput.empty()) return false;
    line.swap(pendingInput);
    pendingInput.clear();
    return true;
  }
  line.assign(pendingInput, 0, end);
  pendingInput.erase(0, end + 1);
  return true;
}

}  // namespace

void catchStopRequests() {
  if (stopPipe[0] >= 0) return;
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void waitForStopRequest() {
  if (stopPipe[0] < 0) return;
  pollfd look{stopPipe[0], POLLIN, 0};
  while (::poll(&look, 1, -1) < 0 && errno == EINTR) {
  }
}

InputLine readInputLine(std::string& line) {
  line.clear();
  for (;;) {
    if (stopArrived()) return InputLine::stopRequested;
    if (takePendingLine(line)) return InputLine::read;
    if (inputEnded) return InputLine::ended;
    pollfd look[2] = {{STDIN_FILENO, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(look, stopPipe[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      inputEnded = true;
      continue;
    }
    if (look[1].revents != 0) continue;  // the stop request, seen at the top
    if (look[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      pendingInput.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // The end, or an input that cannot be read (closed, a hang-up): no more lines.
      inputEnded = true;
    }
  }
}

}  // namespace platform
