// A bare TCP client for talking to a server on this computer byte for byte, with no
// HTTP library in between: what is sent is exactly what the test wrote, and what comes
// back is every byte the server wrote before it closed. Every wait is bounded by a
// receive timeout, so a silent server fails the test instead of hanging it.
// One object per thread.
#pragma once

#include <string>

// A new TCP connection to 127.0.0.1:`port`: its descriptor, which the caller closes, or
// -1 when it could not be made.
int connectToLoopback(int port);

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether that worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`. Returns false when they could not all be sent.
  bool send(const std::string& bytes);
  // Sends each later send() at once, in packets of its own, without waiting to join
  // it to the next.
  void noDelay();
  // Tells the server that nothing more will come (half-close).
  void finishSending();
  // Reads until the server closes the connection or `timeoutMs` passes without a byte.
  // `closed` tells which of the two ended the read.
  std::string receiveAll(bool& closed, int timeoutMs = 5000);
  // Closes at once, discarding whatever the server sends (the socket resets).
  void abort();

 private:
  int fd_ = -1;
};

// Sends `request` on a new connection to 127.0.0.1:`port`, half-closes, and returns
// every byte the server wrote until it closed the connection ("" for no answer).
// A failure to connect, or a server that does not close within 5 seconds, fails the
// calling test.
std::string rawExchange(int port, const std::string& request);
