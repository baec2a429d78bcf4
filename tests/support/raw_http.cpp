/*
 * Implements a plain TCP client for 127.0.0.1. connectToLoopback makes the descriptor that
 * RawConnection owns; send loops until every byte is out; receiveAll polls and reads until the
 * peer closes or a wait times out. rawExchange joins these as connect, send, half-close, read. The
 * descriptor is -1 after a failed connect or after abort, and the destructor closes only a
 * non-negative one.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

int connectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawConnection::RawConnection(int port) : fd_(connectToLoopback(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a connection the server has closed fail with EPIPE instead of
    // raising SIGPIPE in the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConnection::noDelay() {
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void RawConnection::finishSending() { ::shutdown(fd_, SHUT_WR); }

std::string RawConnection::receiveAll(bool& closed, int timeoutMs) {
  std::string received;
  closed = false;
  char buffer[8192];
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    // The timeout restarts after each chunk, so a server that writes slowly is read on as long as
    // no single gap reaches timeoutMs.
    const int polled = ::poll(&ready, 1, timeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    // A timeout (0) or a poll error returns what arrived so far, with closed still false.
    if (polled <= 0) return received;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returns 0 at the server's orderly close; a receive error is counted as closed as well.
    if (n <= 0) {
      closed = true;
      return received;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

void RawConnection::abort() {
  // Lingering switched on with a zero time makes close send a reset instead of an orderly close,
  // and unread data is dropped.
  linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd_);
  fd_ = -1;
}

std::string rawExchange(int port, const std::string& request) {
  RawConnection connection(port);
  if (!connection.connected()) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return "";
  }
  // A server that closes early may refuse the rest of a long request; what it
  // answered still counts.
  connection.send(request);
  // Half-closing lets a server that reads until the end of the request see that end.
  connection.finishSending();
  bool closed = false;
  std::string reply = connection.receiveAll(closed);
  if (!closed) ADD_FAILURE() << "the server did not close the connection";
  return reply;
}
