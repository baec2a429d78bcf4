// A listening TCP socket for a server that does its own serving (the web
// administration hands it to its HTTPS library). POSIX only: the web administration,
// its one user, is not built for Windows, so there is no Windows implementation.
#pragma once

#include <string>

namespace platform {

// A socket listening at the dotted IPv4 `address` and `port`, with SO_REUSEADDR (so
// that a restart does not wait for the last connections' TIME_WAIT) and close-on-exec.
// Returns the socket's descriptor, which the caller owns, or -1 with the call that
// failed and the system's reason in `error`.
int openTcpListener(const std::string& address, int port, std::string& error);

// The address of a peer as a system call gave it (a struct sockaddr of IPv4 or IPv6),
// as text: "10.0.0.7", "::1"; "" for anything else.
std::string socketAddressText(const void* socketAddress);

}  // namespace platform
