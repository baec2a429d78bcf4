// The HTTP side of the server: accepts connections, reads one request from each,
// answers it through the token operations on the central state, and closes the
// connection. Requests that get no answer are dropped without a byte and without a log
// line, their connection shut at once, whatever the client still sends. dlib runs each connection on a thread of its own; this object adds one
// watchdog thread that closes connections that do not deliver their request, or do
// not take their reply, in time (and, when every place but one is taken by connections
// still waiting for their client, the one that has waited longest), and the listening
// thread, which opens the listener again whenever accepting fails. A request is handled
// only when its connection was not closed first; a declared body is read and dropped.
//
// Threads: configure and start it from one thread (the dlib server functions); the
// request threads then share the settings, which they only read, and the token table,
// which guards itself. Destroying the
// server stops it and waits for every request thread to end; a class derived from it
// must call clear() first thing in its own destructor, as dlib's servers require.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <dlib/server/server_http.h>

#include "http/connection_watchdog.h"
#include "http/request_statistics.h"

class Data;

namespace vorn {

class TokenTable;

// Logged when accepting fails, followed by dlib's own account of the failure.
inline constexpr char listenerFailedText[] =
    "The web server stopped accepting connections and listens again shortly:";

// How long a connection may take to deliver its whole request, and again to take its
// whole reply.
inline constexpr std::chrono::milliseconds requestDeadline{10000};

// How many bytes a request head (its request line and header lines) may take. dlib
// keeps every header line it reads, and holds them while a client takes its time: a
// thousand connections each holding a head of this size stay within a few hundred
// MiB. Room for a request target of 64 KiB, the longest dlib reads, and 32 KiB of
// header lines, ten times what a browser sends.
inline constexpr std::size_t requestHeadCeiling = 96 * 1024;

class web_server : public dlib::server_http {
 public:
  // `data` and `table` are not owned and must outlive the server. `deadline` is the
  // time each connection has to deliver its whole request before it is closed, and
  // again to take its whole reply.
  web_server(Data& data, TokenTable& table,
             std::chrono::milliseconds deadline = requestDeadline);
  ~web_server() override;

  // Starts serving; call it once, after setting the port and the address. Stands in
  // for dlib's start_async, whose listening thread gives up for good on the first
  // failed accept (the process out of descriptors, say), closing every connection as
  // it goes. Like dlib's, it binds before it returns and throws dlib::socket_error
  // when that fails; then it accepts on a thread of its own, which after a failure
  // opens the listener again on the same address and port, until the server goes.
  void start_async();

  // What the connections and requests so far have seen; it lives as long as the server.
  const RequestStatistics& requestStatistics() const { return statistics_; }

 protected:
  // Closes connection `id` once its deadline has passed.
  using ConnectionCloser = std::function<void(std::uint64_t id)>;

  // As the public constructor, with `closeConnection` in place of dlib's shutdown of a
  // connection's socket: for tests that feed on_connect through streams of their own,
  // which no socket stands behind.
  web_server(Data& data, TokenTable& table, std::chrono::milliseconds deadline,
             ConnectionCloser closeConnection);

  // Reads one request and writes the answer, if there is one; every failure drops the
  // request silently. Counts the connection and the answered request in
  // requestStatistics(). Reachable from derived classes so that tests and fuzzers can
  // feed it a connection's bytes through string streams, without a socket.
  void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                  const std::string& local_ip, unsigned short foreign_port,
                  unsigned short local_port, dlib::uint64 connection_id) override;

 private:
  // Returns the reply body, or "" when the request gets no reply.
  const std::string on_request(const dlib::incoming_things& incoming,
                               dlib::outgoing_things& outgoing) override;

  // The listening thread: dlib's blocking start(), again after every failure.
  void keepListening();
  // Whether keepListening goes on after a failure: false once the server stops, or
  // when the first start failed, which start_async then reports.
  bool mayListenAgain(std::exception_ptr failure);

  Data& data_;
  TokenTable& table_;
  const std::chrono::milliseconds deadline_;
  const ConnectionCloser closeConnection_;
  ConnectionWatchdog watchdog_;
  RequestStatistics statistics_;

  // State below is protected by listenMutex_.
  enum class Listening { starting, serving, startFailed, ended };
  std::mutex listenMutex_;
  std::condition_variable listenChanged_;
  Listening listening_ = Listening::starting;
  std::exception_ptr startFailure_;
  bool stopping_ = false;
  int port_ = 0;  // as bound, and as every new start binds it
  std::string ip_;

  std::thread listenThread_;
};

}  // namespace vorn
