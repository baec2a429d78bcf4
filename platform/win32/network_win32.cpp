// Windows network helpers, on Winsock 2.
// inet_addr is wanted for what it accepts (only IPv4 address text); newer SDKs mark it
// deprecated in favour of inet_pton.
#ifndef _WINSOCK_DEPRECATED_NO_WARNINGS
#define _WINSOCK_DEPRECATED_NO_WARNINGS
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include "platform/network.h"
#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

struct SocketTraits {
  using Handle = SOCKET;
  static SOCKET none() { return INVALID_SOCKET; }
  static bool close(SOCKET socket) { return closesocket(socket) == 0; }
};
using Socket = win32::UniqueHandle<SocketTraits>;

// Winsock must be started before any socket call and cleaned up once per start.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (started_) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;

  bool started() const { return started_; }

 private:
  bool started_ = false;
};

}  // namespace

bool isTcpPortAnswering(int port, const std::string& address) {
  const WinsockSession winsock;
  if (!winsock.started()) return false;

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<u_short>(port & 0xFFFF));
  target.sin_addr.s_addr = inet_addr(address.c_str());
  if (target.sin_addr.s_addr == INADDR_NONE) return false;

  // Declared after the session, so it is closed before Winsock is cleaned up.
  const Socket connection(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!connection) return false;
  return connect(connection.get(), reinterpret_cast<const sockaddr*>(&target),
                 sizeof(target)) == 0;
}

std::string hostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof(name);
  if (!GetComputerNameA(name, &size)) return "";
  return std::string(name, size);
}

void prepareForServing(int /*connections*/) {
  // Nothing to do on Windows: a send to a connection the peer has closed fails with
  // an error instead of raising a signal, and the number of sockets a process may
  // hold is limited only by memory, far above what the server needs.
}

}  // namespace platform
