// Connections that send nothing: opened to 127.0.0.1 all at once and held, as a client
// that hangs or an attacker would, to see what the server does with them. Each wait is
// bounded. Use an object from one thread.
#pragma once

#include <chrono>
#include <vector>

namespace rel {

class IdleConnections {
 public:
  // Opens `count` connections to 127.0.0.1:`port`, each given `connectTimeout` for its
  // handshake; opened() tells how many succeeded.
  IdleConnections(int port, int count, std::chrono::milliseconds connectTimeout);
  // Closes those the server has not closed.
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  int opened() const { return static_cast<int>(sockets_.size()); }
  // Waits until the server has closed every connection, or until `timeout` passed.
  // Returns how many the server has closed by then.
  int waitUntilServerClosesAll(std::chrono::milliseconds timeout);
  // Seconds from the moment the last connection was opened to the moment each one
  // the server closed was seen closed, in the order seen.
  const std::vector<double>& closedAfter() const { return closedAfter_; }
  // Closes every connection from this side.
  void closeAll();

 private:
  std::vector<int> sockets_;  // -1 once closed
  std::vector<double> closedAfter_;
  std::chrono::steady_clock::time_point openedAt_;
};

}  // namespace rel
