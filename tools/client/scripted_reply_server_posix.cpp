// The scripted reply server's sockets on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/client/scripted_reply_server.h"

namespace vorn::client::testing {
namespace {

int listenOnLoopback(int& port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket, 16) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(socket);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // sin_port comes back in network byte order; ntohs gives the number a client connects to.
  port = ntohs(address.sin_port);
  return socket;
}

}  // namespace

struct ScriptedReplyServer::Listener {
  std::string reply;
  int socket = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::string lastRequestLine;
  std::thread thread;

  // The 50 ms poll bounds how long a stop waits while no client connects; a connection already
  // accepted is served to its end first, each read waiting up to 5 s.
  void serve() {
    while (!stopping) {
      pollfd waiting{socket, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      const int connection = accept(socket, nullptr, nullptr);
      if (connection < 0) continue;
      std::string request;
      char buffer[1024];
      // Reads only up to the blank line that ends the head; a 5 s silence, a close or an error
      // stops early, and the partial text still counts as the request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd reading{connection, POLLIN, 0};
        if (poll(&reading, 1, 5000) <= 0) break;
        const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        request.append(buffer, static_cast<std::size_t>(count));
      }
      {
        std::lock_guard<std::mutex> guard(mutex);
        // "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" gives "GET /a HTTP/1.1"; with no line end the whole
        // text is kept, and nothing read gives "".
        lastRequestLine = request.substr(0, request.find("\r\n"));
      }
      // MSG_NOSIGNAL makes a write to a client that has already gone fail with an error instead of
      // raising SIGPIPE in the test process.
      if (!reply.empty()) send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(connection);
    }
  }
};

ScriptedReplyServer::ScriptedReplyServer(std::string reply)
    : listener_(std::make_unique<Listener>()) {
  listener_->reply = std::move(reply);
  listener_->socket = listenOnLoopback(listener_->port);
  listener_->thread = std::thread([listener = listener_.get()] { listener->serve(); });
}

ScriptedReplyServer::~ScriptedReplyServer() {
  // serve() sees the flag within one 50 ms poll; joining before the close keeps it from polling a
  // descriptor that is already closed.
  listener_->stopping = true;
  listener_->thread.join();
  close(listener_->socket);
}

int ScriptedReplyServer::port() const { return listener_->port; }

std::string ScriptedReplyServer::lastRequestLine() const {
  std::lock_guard<std::mutex> guard(listener_->mutex);
  return listener_->lastRequestLine;
}

int portWithoutListener() {
  int port = 0;
  // Closing frees the port at once, so a connection to it finds nothing listening until something
  // else binds it.
  close(listenOnLoopback(port));
  return port;
}

}  // namespace vorn::client::testing
