/*
 * Opens a listening IPv4 TCP socket and turns a peer's socket address into text. openTcpListener
 * parses the address, then creates, binds and listens in that order; it closes the socket on each
 * later failure and names the call and the address:port in `error`. socketAddressText reads the
 * family field first and only then views the bytes as the matching IPv4 or IPv6 structure.
 */
#include "platform/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

int openTcpListener(const std::string& address, int port, std::string& error) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton gives 1 only for dotted IPv4 text, so a host name or IPv6 text is refused before any
  // socket exists.
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    error = address + " is not an IPv4 address";
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // SO_REUSEADDR lets a restart bind the port while old connections still linger on it; a failure
  // of this call is ignored.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const std::string place = address + ":" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    error = "bind " + place + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 64) != 0) {
    error = "listen " + place + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string socketAddressText(const void* socketAddress) {
  if (socketAddress == nullptr) return "";
  // INET6_ADDRSTRLEN holds the longest text of either family.
  char text[INET6_ADDRSTRLEN] = {};
  const auto* address = static_cast<const sockaddr*>(socketAddress);
  if (address->sa_family == AF_INET) {
    const auto* v4 = static_cast<const sockaddr_in*>(socketAddress);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = static_cast<const sockaddr_in6*>(socketAddress);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return text;
  }
  return "";
}

}  // namespace platform
