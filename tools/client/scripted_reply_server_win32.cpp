// The scripted reply server's sockets on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/client/scripted_reply_server.h"

namespace vorn::client::testing {
namespace {

// Binds as on Linux, but Winsock must be started in the process before the first socket; call_once
// runs WSAStartup once even when servers start on several threads.
SOCKET listenOnLoopback(int& port) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Winsock takes the address length as an int, not a socklen_t.
  int length = sizeof address;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket, 16) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(socket);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return socket;
}

// Whether `socket` has something to read within `milliseconds`.
bool readable(SOCKET socket, long milliseconds) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  // Milliseconds split into seconds and microseconds: 5000 gives {5, 0}, 50 gives {0, 50000}.
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  // Winsock ignores select's first argument; it returns 0 on timeout and SOCKET_ERROR on failure,
  // both read here as not readable.
  return select(0, &ready, nullptr, nullptr, &timeout) > 0;
}

}  // namespace

// Shared by the owning object and the serving thread: reply, socket and port are set before the
// thread starts and stay as they are; only lastRequestLine changes later, and only under mutex.
struct ScriptedReplyServer::Listener {
  std::string reply;
  SOCKET socket = INVALID_SOCKET;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::string lastRequestLine;
  std::thread thread;

  void serve() {
    while (!stopping) {
      // The 50 ms wait lets serve() see stopping at least that often while no client connects.
      if (!readable(socket, 50)) continue;
      const SOCKET connection = accept(socket, nullptr, nullptr);
      if (connection == INVALID_SOCKET) continue;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        // A client silent for 5 s, or one that closes, ends the head early; what came before is
        // still kept as the request.
        if (!readable(connection, 5000)) break;
        const int count = recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        request.append(buffer, static_cast<std::size_t>(count));
      }
      {
        std::lock_guard<std::mutex> guard(mutex);
        lastRequestLine = request.substr(0, request.find("\r\n"));
      }
      // Winsock takes the length as an int and raises no SIGPIPE, so no flag is passed.
      if (!reply.empty()) send(connection, reply.data(), static_cast<int>(reply.size()), 0);
      // A close after the whole reply: the client reads it to its end, not a reset.
      shutdown(connection, SD_SEND);
      closesocket(connection);
    }
  }
};

ScriptedReplyServer::ScriptedReplyServer(std::string reply)
    : listener_(std::make_unique<Listener>()) {
  listener_->reply = std::move(reply);
  listener_->socket = listenOnLoopback(listener_->port);
  // The thread holds a raw pointer to the Listener; the destructor joins it before listener_ is
  // released, so the pointer stays valid while serve() runs.
  listener_->thread = std::thread([listener = listener_.get()] { listener->serve(); });
}

ScriptedReplyServer::~ScriptedReplyServer() {
  listener_->stopping = true;
  listener_->thread.join();
  closesocket(listener_->socket);
}

int ScriptedReplyServer::port() const { return listener_->port; }

std::string ScriptedReplyServer::lastRequestLine() const {
  std::lock_guard<std::mutex> guard(listener_->mutex);
  return listener_->lastRequestLine;
}

int portWithoutListener() {
  int port = 0;
  closesocket(listenOnLoopback(port));
  return port;
}

}  // namespace vorn::client::testing
