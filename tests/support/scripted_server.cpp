#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorn::client::testing {

using namespace std::chrono_literals;

ScriptedServer::ScriptedServer() {
  std::future<void> assigned = assigned_.get_future();
  set_listening_ip("127.0.0.1");
  set_listening_port(0);
  start_async();
  if (assigned.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the scripted server did not start";
    return;
  }
  port_ = get_listening_port();
}

ScriptedServer::~ScriptedServer() {
  // Closes the connections, which ends the reads of silent ones, and waits for the
  // connection threads before the members go.
  clear();
}

void ScriptedServer::answerWith(std::string bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  bytes_ = std::move(bytes);
  silent_ = false;
}

void ScriptedServer::keepSilent() {
  std::lock_guard<std::mutex> guard(mutex_);
  silent_ = true;
}

Server ScriptedServer::server() const {
  Server server;
  server.url = "http://127.0.0.1:" + std::to_string(port_);
  server.connectTimeout = 5s;
  server.totalTimeout = 10s;
  return server;
}

std::string ScriptedServer::lastRequestLine() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastRequestLine_;
}

void ScriptedServer::on_connect(std::istream& in, std::ostream& out, const std::string&,
                                const std::string&, unsigned short, unsigned short,
                                dlib::uint64) {
  // Read the whole head first: closing with unread bytes would reset the connection.
  std::string line;
  std::string requestLine;
  while (std::getline(in, line) && line != "\r" && !line.empty()) {
    if (requestLine.empty()) requestLine = line.substr(0, line.find('\r'));
  }
  std::string bytes;
  bool silent = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lastRequestLine_ = requestLine;
    bytes = bytes_;
    silent = silent_;
  }
  if (silent) {
    // Until the client gives up and closes, or the server is cleared.
    while (in.get() != std::istream::traits_type::eof()) {
    }
    return;
  }
  out << bytes;
  out.flush();
}

Server stoppedServer() {
  return ScriptedServer().server();
}

std::string okReply(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace vorn::client::testing
