// The port a dlib server listens on. dlib binds the socket in start_async() but
// records the port the OS picked (for port 0) only once its background thread accepts
// connections, so the port is read again until it is known.
#pragma once

#include <chrono>
#include <thread>

#include <dlib/server/server_kernel.h>

namespace bench {

inline int listeningPort(const dlib::server& server) {
  for (int i = 0; i < 500 && server.get_listening_port() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.get_listening_port();
}

}  // namespace bench
