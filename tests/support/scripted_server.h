// For the client's tests: a stand-in server on 127.0.0.1 that reads each request's head
// and then does what the test scripted: writes given bytes, closes without a byte, or
// keeps silent until the client gives up. It shows the client answers that the real
// server never gives. Test code only; script it from the test's thread while no request
// is under way.
#pragma once

#include <dlib/server.h>

#include <future>
#include <mutex>
#include <string>

#include "tools/client/vorn_client.h"

namespace vorn::client::testing {

class ScriptedServer : public dlib::server_iostream {
 public:
  ScriptedServer();
  ~ScriptedServer() override;

  // Every following request gets exactly `bytes` ("" closes without a byte).
  void answerWith(std::string bytes);
  // Every following request gets nothing, and the connection stays open.
  void keepSilent();

  // The address, with timeouts short enough for a silent server.
  Server server() const;
  // The request line of the latest request ("" before any).
  std::string lastRequestLine() const;

 private:
  void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                  const std::string& local_ip, unsigned short foreign_port,
                  unsigned short local_port, dlib::uint64 connection_id) override;
  void on_listening_port_assigned() override { assigned_.set_value(); }

  mutable std::mutex mutex_;
  std::string bytes_;
  bool silent_ = false;
  std::string lastRequestLine_;
  std::promise<void> assigned_;
  int port_ = 0;
};

// A server address where nothing listens: the port of a server that has stopped (the
// system does not hand a port out again at once).
Server stoppedServer();

// A whole "200 OK" reply carrying `body`, as the real server writes it.
std::string okReply(const std::string& body);

}  // namespace vorn::client::testing
