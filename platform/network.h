// Small network helpers that the state and the server need from the platform.
#pragma once

#include <string>

namespace platform {

// Whether something accepts TCP connections at the dotted IPv4 `address` and `port`
// (low 16 bits). A text that is not a dotted IPv4 address gives false, as does any
// failure. On POSIX the connection attempt gives up after a few seconds.
bool isTcpPortAnswering(int port, const std::string& address);

// The computer's host name, or "" when it cannot be read.
std::string hostName();

// Readies the process for serving many connections: a write to a connection that the
// peer has closed must not end the process, and the open-file limit is raised to what
// `connections` simultaneous connections need (as far as the system allows).
void prepareForServing(int connections);

}  // namespace platform
