// The ceiling: a bare dlib server_http that answers every request with a fixed short
// text, nothing else. Whatever the VORN server reaches is measured against what this
// reaches in the same run, on the same machine, under the same load.
//
//   vorn-ceiling-server      answers "port P" on standard error once serving, on
//                            127.0.0.1 at a port the OS picks; stops at end of input
#include <iostream>
#include <string>

#include <dlib/server/server_http.h>
#include "bench/listening_port.h"

namespace {

class CeilingServer : public dlib::server_http {
  const std::string on_request(const dlib::incoming_things&, dlib::outgoing_things&) override {
    return "OK";
  }
};

}  // namespace

int main() {
  CeilingServer server;
  server.set_listening_ip("127.0.0.1");
  server.set_listening_port(0);
  try {
    server.start_async();
  } catch (const std::exception& e) {
    std::cerr << "error " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "port " << bench::listeningPort(server) << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "exit") {
  }
  server.clear();
  return 0;
}
