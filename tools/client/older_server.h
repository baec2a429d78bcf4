// For the client's tests: a server from before the return request, made of the real one.
// A stand-in on 127.0.0.1 passes each request on to a real token server in the test
// process and its reply back, but closes a RETURN without a byte, as such a server does
// with a method word it does not know. So a lease it lent can only run out, and the
// test reads from the real server's table when. Test code only; point it at a server
// from the test's thread while no request is under way.
#pragma once

#include <dlib/server.h>

#include <future>
#include <mutex>

#include "tools/client/vorn_client.h"

namespace vorn::client::testing {

class OlderServer : public dlib::server_iostream {
 public:
  OlderServer();
  ~OlderServer() override;

  // The real server's port, which requests other than RETURN go on to.
  void passTo(int port);
  // The stand-in's address, with the timeouts of the real one's.
  Server server() const;

 private:
  void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                  const std::string& local_ip, unsigned short foreign_port,
                  unsigned short local_port, dlib::uint64 connection_id) override;
  void on_listening_port_assigned() override { assigned_.set_value(); }

  mutable std::mutex mutex_;
  int realPort_ = 0;
  std::promise<void> assigned_;
  int port_ = 0;
};

}  // namespace vorn::client::testing
