// The transport on Windows: the request written and the reply read over a Winsock
// socket by this file itself, not through WinHTTP. The exchange the server wants is
// small (one line out, the reply read until the server closes), and doing it here
// keeps what matters to a client exact, which WinHTTP blurs or decides for itself:
// - a connection closed without a byte is told apart from one answered with something
//   that is not HTTP (WinHTTP reports both as an invalid server response);
// - the request line is the one the Linux client sends, HTTP/1.0 with our method
//   words, followed by a Host header and no headers of WinHTTP's own, and no proxy
//   from the system's settings ever stands between the client and the server;
// - Wine passes Winsock straight to the host's sockets, so what the checks under Wine
//   show is what Windows does, where a WinHTTP of Wine's own would be tested instead.
// Only this file of the client calls Windows; it is compiled for Windows only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tools/client/http_exchange.h"

namespace vorn::client {
namespace {

using Clock = std::chrono::steady_clock;

// Replies the protocol allows are a few dozen bytes; the status page is not read here.
constexpr std::size_t maxReplyBytes = 1 << 20;
// How long one wait lasts at most, so that a cancelled request is left soon.
constexpr std::chrono::milliseconds waitSlice{200};

bool startWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

std::string systemText(int error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length > 0 && text != nullptr ? std::string(text, length) : "";
  LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return "Winsock error " + std::to_string(error) + (result.empty() ? "" : ": " + result);
}

// A socket closed when this goes.
struct Socket {
  SOCKET handle = INVALID_SOCKET;
  ~Socket() {
    if (handle != INVALID_SOCKET) closesocket(handle);
  }
};

// The parts of "http://HOST[:PORT][/TARGET]"; false when `url` is not of that form.
bool splitUrl(const std::string& url, std::string& host, std::string& port,
              std::string& target) {
  constexpr char scheme[] = "http://";
  if (url.size() < std::strlen(scheme) ||
      _strnicmp(url.c_str(), scheme, std::strlen(scheme)) != 0) {
    return false;
  }
  const std::string rest = url.substr(std::strlen(scheme));
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t portAt = std::string::npos;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portAt = close + 1;
    }
  } else {
    portAt = authority.find(':');
    host = authority.substr(0, portAt);
  }
  port = portAt == std::string::npos ? "80" : authority.substr(portAt + 1);
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return true;
}

enum class Wait { ready, timedOut, cancelled, failed };

// Waits until `socket` can be written (or its connection has failed) or read, until
// `deadline`, looking at `cancel` between slices.
Wait waitFor(SOCKET socket, bool forWriting, Clock::time_point deadline,
             const std::atomic<bool>* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->load()) return Wait::cancelled;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Wait::timedOut;
    const auto slice = std::min(left, waitSlice);
    timeval timeout{static_cast<long>(slice.count() / 1000),
                    static_cast<long>((slice.count() % 1000) * 1000)};
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    // A connection that fails shows in the exception set, not the writable one.
    const int count = select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr,
                             &failed, &timeout);
    if (count == SOCKET_ERROR) return Wait::failed;
    if (count > 0) return Wait::ready;
  }
}

// Connects to one of the addresses of `host`, trying each in turn. Sets `reply` and
// returns false when none takes the connection.
bool connectTo(const std::string& host, const std::string& port, Clock::time_point deadline,
               const std::atomic<bool>* cancel, Socket& connected, HttpReply& reply) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) {
    reply.status = HttpReply::Status::unreachable;
    reply.detail = "could not resolve host " + host + " (" + systemText(resolved) + ")";
    return false;
  }
  std::string why = "no address";
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    Socket attempt;
    attempt.handle = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (attempt.handle == INVALID_SOCKET) {
      why = systemText(WSAGetLastError());
      continue;
    }
    u_long nonBlocking = 1;
    ioctlsocket(attempt.handle, FIONBIO, &nonBlocking);
    if (connect(attempt.handle, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) {
      std::swap(connected.handle, attempt.handle);
      break;
    }
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      why = systemText(error);
      continue;
    }
    const Wait waited = waitFor(attempt.handle, true, deadline, cancel);
    if (waited == Wait::cancelled) {
      freeaddrinfo(found);
      reply.status = HttpReply::Status::cancelled;
      reply.detail = "cancelled";
      return false;
    }
    if (waited == Wait::timedOut) {
      why = "no connection within the connect timeout";
      break;
    }
    int socketError = 0;
    int length = sizeof socketError;
    getsockopt(attempt.handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError),
               &length);
    if (waited == Wait::ready && socketError == 0) {
      std::swap(connected.handle, attempt.handle);
      break;
    }
    why = systemText(socketError != 0 ? socketError : WSAGetLastError());
  }
  freeaddrinfo(found);
  if (connected.handle != INVALID_SOCKET) return true;
  reply.status = HttpReply::Status::unreachable;
  reply.detail = "could not connect to " + host + " port " + port + ": " + why;
  return false;
}

// Reads the status code and the body from a whole reply; false when it is not HTTP or
// is shorter than it says.
bool parseReply(const std::string& bytes, HttpReply& reply) {
  if (bytes.compare(0, 5, "HTTP/") != 0) {
    reply.detail = "the reply is not HTTP";
    return false;
  }
  const std::size_t space = bytes.find(' ');
  const std::size_t headersEnd = bytes.find("\r\n\r\n");
  if (space == std::string::npos || headersEnd == std::string::npos || space > headersEnd) {
    reply.detail = "the reply ends inside its headers";
    return false;
  }
  reply.httpCode = std::strtol(bytes.c_str() + space + 1, nullptr, 10);
  reply.body = bytes.substr(headersEnd + 4);
  // The server closes after its reply; where it names the length, the body is cut to it
  // and must not be shorter.
  std::string headers = bytes.substr(0, headersEnd + 2);
  std::transform(headers.begin(), headers.end(), headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t length = headers.find("\r\ncontent-length:");
  if (length != std::string::npos) {
    const std::size_t declared =
        std::strtoul(headers.c_str() + length + std::strlen("\r\ncontent-length:"), nullptr, 10);
    if (reply.body.size() < declared) {
      reply.detail = "the reply ended before its body did";
      reply.body.clear();
      return false;
    }
    reply.body.resize(declared);
  }
  return true;
}

}  // namespace

HttpReply httpExchange(const std::string& method, const std::string& url,
                       const HttpTimeouts& timeouts, const std::atomic<bool>* cancel) {
  HttpReply reply;
  std::string host;
  std::string port;
  std::string target;
  if (!splitUrl(url, host, port, target)) {
    reply.status = HttpReply::Status::badAddress;
    reply.detail = url;
    return reply;
  }
  if (!startWinsock()) {
    reply.detail = "Winsock could not be started";
    return reply;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeouts.total;
  const Clock::time_point connectDeadline = std::min(deadline, start + timeouts.connect);

  Socket connection;
  if (!connectTo(host, port, connectDeadline, cancel, connection, reply)) return reply;

  const std::string hostHeader = host.find(':') != std::string::npos
                                     ? "[" + host + "]:" + port
                                     : host + ":" + port;
  const std::string request =
      method + " " + target + " HTTP/1.0\r\nHost: " + hostHeader + "\r\n\r\n";
  std::size_t sent = 0;
  std::string received;
  while (sent < request.size()) {
    const int count = send(connection.handle, request.data() + sent,
                           static_cast<int>(request.size() - sent), 0);
    if (count != SOCKET_ERROR) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      // A server that closes while the request is still unread resets the connection.
      reply.status = HttpReply::Status::noReply;
      reply.detail = "the request could not be sent: " + systemText(error);
      return reply;
    }
    const Wait waited = waitFor(connection.handle, true, deadline, cancel);
    if (waited == Wait::cancelled) {
      reply.status = HttpReply::Status::cancelled;
      reply.detail = "cancelled";
      return reply;
    }
    if (waited != Wait::ready) {
      reply.status = HttpReply::Status::unreachable;
      reply.detail = "the request could not be sent within the timeout";
      return reply;
    }
  }

  char buffer[4096];
  for (;;) {
    const Wait waited = waitFor(connection.handle, false, deadline, cancel);
    if (waited == Wait::cancelled) {
      reply.status = HttpReply::Status::cancelled;
      reply.detail = "cancelled";
      return reply;
    }
    if (waited == Wait::timedOut) {
      reply.status = HttpReply::Status::unreachable;
      reply.detail = "no reply within " + std::to_string(timeouts.total.count()) + " ms";
      return reply;
    }
    const int count = recv(connection.handle, buffer, sizeof buffer, 0);
    if (count == 0) break;
    if (count == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) continue;
      reply.status = HttpReply::Status::noReply;
      reply.detail = "the connection broke off: " + systemText(error);
      return reply;
    }
    received.append(buffer, static_cast<std::size_t>(count));
    if (received.size() > maxReplyBytes) {
      reply.detail = "the reply is larger than any the protocol allows";
      return reply;
    }
  }
  if (received.empty()) {
    reply.status = HttpReply::Status::noReply;
    reply.detail = "the server closed the connection without a reply";
    return reply;
  }
  if (!parseReply(received, reply)) return reply;
  reply.status = HttpReply::Status::answered;
  return reply;
}

}  // namespace vorn::client
