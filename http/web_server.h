// The HTTP side of the server: accepts connections, reads one request from each,
// answers it through the token operations on the central state, and closes the
// connection. Requests that get no answer are dropped without a byte and without a log
// line. dlib runs each connection on a thread of its own; this object adds one
// watchdog thread that closes connections that do not deliver their request in time.
//
// Threads: configure and start it from one thread (the dlib server functions); the
// request threads then share `data`, which guards itself with its lock. Destroying the
// server stops it and waits for every request thread to end; a class derived from it
// must call clear() first thing in its own destructor, as dlib's servers require.
#pragma once

#include <chrono>
#include <string>

#include <dlib/server/server_http.h>

#include "http/connection_watchdog.h"

class Data;

namespace vorn {

// How long a connection may take to deliver its whole request.
inline constexpr std::chrono::milliseconds requestDeadline{10000};

class web_server : public dlib::server_http {
 public:
  // `data` is not owned and must outlive the server. `deadline` is the time each
  // connection has to deliver its whole request before it is closed.
  explicit web_server(Data* data, std::chrono::milliseconds deadline = requestDeadline);
  ~web_server() override;

  Data* data;

 private:
  // Reads one request and writes the answer, if there is one; every failure drops the
  // request silently.
  void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                  const std::string& local_ip, unsigned short foreign_port,
                  unsigned short local_port, dlib::uint64 connection_id) override;
  // Returns the reply body, or "" when the request gets no reply.
  const std::string on_request(const dlib::incoming_things& incoming,
                               dlib::outgoing_things& outgoing) override;

  const std::chrono::milliseconds deadline_;
  ConnectionWatchdog watchdog_;
};

}  // namespace vorn
