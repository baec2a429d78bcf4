/*
 * Occupies a port by binding and listening on it for the object's life, so another bind to it
 * fails; on any failure fd_ is -1 and nothing is held.
 */
#include "tests/support/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

PortHolder::PortHolder(const char* address, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 || ::inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(fd_, 16) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}
