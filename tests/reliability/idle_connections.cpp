// Idle connections for the reliability tests.
#include "tests/reliability/idle_connections.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace rel {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 so that poll never receives a negative, unbounded timeout.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A non-blocking connect whose handshake is awaited in waitConnected.
int startConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A timeout or poll error gives false. Otherwise SO_ERROR tells whether the handshake completed or
// was refused.
bool waitConnected(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

}  // namespace

// All waits share one deadline, so the constructor waits at most about connectTimeout in total,
// not once per connection. Sockets that fail are closed and left out, so opened() counts only
// successes.
IdleConnections::IdleConnections(int port, int count, std::chrono::milliseconds connectTimeout) {
  // All connects first, then all waits: the kernel completes the handshakes in its
  // backlog whether or not the server has accepted yet.
  std::vector<int> pending;
  for (int i = 0; i < count; ++i) {
    const int fd = startConnect(port);
    if (fd >= 0) pending.push_back(fd);
  }
  const Clock::time_point deadline = Clock::now() + connectTimeout;
  for (const int fd : pending) {
    if (waitConnected(fd, deadline)) {
      sockets_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  // Taken after every wait, so closedAfter() measures from when the whole set was open.
  openedAt_ = Clock::now();
}

IdleConnections::~IdleConnections() { closeAll(); }

// Rebuilds the poll set each round from the sockets still open, and index maps each poll entry
// back to its position in sockets_. The count returned includes closures seen in earlier calls,
// because closedAfter_ is never cleared.
int IdleConnections::waitUntilServerClosesAll(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<pollfd> open;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (sockets_[i] < 0) continue;
      open.push_back({sockets_[i], POLLIN | POLLRDHUP, 0});
      index.push_back(i);
    }
    if (open.empty()) break;
    const int n = ::poll(open.data(), open.size(), millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // One timestamp per poll round, so connections seen closed in the same round record the same
    // value.
    const double seconds = std::chrono::duration<double>(Clock::now() - openedAt_).count();
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (open[k].revents == 0) continue;
      // The server sends nothing on an idle connection: any event is its end (EOF
      // or a reset).
      ::close(open[k].fd);
      sockets_[index[k]] = -1;
      closedAfter_.push_back(seconds);
    }
  }
  return static_cast<int>(closedAfter_.size());
}

// Marks every slot -1, so a second call, including the one from the destructor, closes nothing
// twice. These closes are not added to closedAfter_.
void IdleConnections::closeAll() {
  for (int& fd : sockets_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace rel
