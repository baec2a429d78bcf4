// The noting signal handler and its pipe on POSIX.
#include "tools/client/signal_notes.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace vorn::client {
namespace {

// Both ends of the process's one note pipe, -1 until it is made. Read by the handler on
// whichever thread a signal lands on, hence a lock-free atomic.
std::atomic<int> noteWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
int noteReadEnd = -1;
int pipeFailure = 0;

struct sigaction previousActions[8];

void noteSignal(int signal) {
  // The thread this interrupts may read errno right after the handler returns.
  const int interruptedErrno = errno;
  const int writeEnd = noteWriteEnd.load();
  // The number fits a byte: signal numbers end below 128. A full pipe drops the note;
  // the reader has thousands of notes to act on then.
  const unsigned char number = static_cast<unsigned char>(signal);
  if (writeEnd >= 0) (void)!::write(writeEnd, &number, 1);
  errno = interruptedErrno;
}

// Makes the pipe once. Both ends are non-blocking: the handler must never wait, and
// the reader waits in poll() instead.
void makePipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipeFailure = errno;
      return;
    }
    noteReadEnd = ends[0];
    noteWriteEnd = ends[1];
  });
}

}  // namespace

SignalNotes::SignalNotes(std::initializer_list<int> signals) {
  makePipeOnce();
  if (noteReadEnd < 0) {
    error_ = std::string("pipe: ") + std::strerror(pipeFailure);
    return;
  }
  unsigned char stale[64];
  while (::read(noteReadEnd, stale, sizeof stale) > 0) {
  }

  struct sigaction action {};
  action.sa_handler = noteSignal;
  // Restarted: the handler interrupts whatever another thread was doing (a renewal's
  // connection, a write to standard error), which must simply go on.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : signals) {
    if (count_ == static_cast<int>(sizeof signals_ / sizeof signals_[0])) break;
    if (::sigaction(signal, &action, &previousActions[count_]) == 0) signals_[count_++] = signal;
  }
  readEnd_ = noteReadEnd;
}

SignalNotes::~SignalNotes() {
  for (int i = 0; i < count_; ++i) ::sigaction(signals_[i], &previousActions[i], nullptr);
}

int SignalNotes::next() {
  if (readEnd_ < 0) return 0;
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = ::read(readEnd_, &number, 1);
    if (n == 1) return number;
    if (n == 0) return 0;  // the write end never closes; no more notes could come
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
    pollfd readable{readEnd_, POLLIN, 0};
    ::poll(&readable, 1, -1);
  }
}

}  // namespace vorn::client
