// The server's web front for tests in this process: on 127.0.0.1, at a port the system
// picks, told apart from dlib's accepting thread by the moment that port is assigned.
#pragma once

#include <chrono>
#include <future>

#include "http/web_server.h"

class TestWebServer : public vorn::web_server {
 public:
  using vorn::web_server::web_server;
  // As every class of a dlib server does: request threads may still be running, and
  // they must end before this object starts to go.
  ~TestWebServer() override { clear(); }

  // Starts serving on 127.0.0.1 and returns the port the system picked, or 0 when none
  // was assigned within 10 seconds. Call it once.
  int startOnLoopback() {
    std::future<void> assigned = assigned_.get_future();
    set_listening_ip("127.0.0.1");
    set_listening_port(0);
    start_async();
    if (assigned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
    return get_listening_port();
  }

 private:
  void on_listening_port_assigned() override { assigned_.set_value(); }
  std::promise<void> assigned_;
};
