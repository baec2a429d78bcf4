// TCP probe, host name and process limits on POSIX.
#include "platform/network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {
// A listener on a local address answers at once; a few seconds only matter for an
// address that leads nowhere, which must not hang the start for minutes.
constexpr int connectTimeoutMs = 3000;
}  // namespace

bool isTcpPortAnswering(int port, const std::string& address) {
  const in_addr_t ip = ::inet_addr(address.c_str());
  if (ip == INADDR_NONE) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
  target.sin_addr.s_addr = ip;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    answered = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    answered = ::poll(&p, 1, connectTimeoutMs) == 1 &&
               ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return answered;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void prepareForServing(int connections) {
  // A client that closes its connection before the reply is written must not end the
  // whole server with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Each connection needs a socket; the rest is headroom for the listener, the record
  // and the standard streams.
  const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
