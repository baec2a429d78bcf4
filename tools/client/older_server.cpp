#include "tools/client/older_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/raw_http.h"

namespace vorn::client::testing {

using namespace std::chrono_literals;

OlderServer::OlderServer() {
  std::future<void> assigned = assigned_.get_future();
  set_listening_ip("127.0.0.1");
  set_listening_port(0);
  start_async();
  if (assigned.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the stand-in of an older server did not start";
    return;
  }
  port_ = get_listening_port();
}

OlderServer::~OlderServer() {
  // Waits for the connection threads before the members go.
  clear();
}

void OlderServer::passTo(int port) {
  std::lock_guard<std::mutex> guard(mutex_);
  realPort_ = port;
}

Server OlderServer::server() const {
  Server server;
  server.url = "http://127.0.0.1:" + std::to_string(port_);
  server.connectTimeout = 5s;
  server.totalTimeout = 10s;
  return server;
}

void OlderServer::on_connect(std::istream& in, std::ostream& out, const std::string&,
                             const std::string&, unsigned short, unsigned short,
                             dlib::uint64) {
  // The whole head is read first: closing with unread bytes would reset the connection,
  // which an older server does not do to a request it drops.
  std::string head;
  for (std::string line; std::getline(in, line);) {
    head += line + "\n";
    if (line == "\r" || line.empty()) break;
  }
  if (head.rfind("RETURN ", 0) == 0) return;
  int realPort = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    realPort = realPort_;
  }
  RawConnection real(realPort);
  if (!real.connected()) return;
  real.send(head);
  real.finishSending();
  bool closed = false;
  out << real.receiveAll(closed);
  out.flush();
}

}  // namespace vorn::client::testing
