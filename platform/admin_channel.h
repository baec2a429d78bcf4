// The administrator's channel to a running server: a local endpoint, never a network
// port, that only the computer's administrators may use. The server listens on it;
// vornctl connects to it. What travels over it is up to the callers (lines of JSON).
// - POSIX: a Unix domain socket `<recordName>.admin` beside the record in the state
//   directory, mode 0600, owned by the server's user. Every accepted peer's
//   credentials (SO_PEERCRED) are checked: only root and the server's own user are
//   admitted.
// - Windows: the named pipe `\\.\pipe\<serverName>-<recordName>-admin`, whose security
//   descriptor grants access to SYSTEM and the Administrators only, so the system
//   itself refuses everybody else.
//
// Threads: a listener is used by one accepting thread, except close(), which any
// thread may call to end a waiting accept(). A connection is used by one thread at a
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

// One client of the channel, on either side.
class AdminConnection {
 public:
  virtual ~AdminConnection() = default;

  // Reads what has arrived, at most `size` bytes, waiting at most `wait` for the first
  // of them. Returns the number of bytes read, 0 when the peer has closed its side, -1
  // when nothing came in time or reading failed.
  virtual long read(char* buffer, std::size_t size, std::chrono::milliseconds wait) = 0;

  // Writes all of `bytes`, waiting at most `wait` in all. Returns false when they
  // could not all be written in time.
  virtual bool write(const std::string& bytes, std::chrono::milliseconds wait) = 0;

  // Accepted side: whether the peer is one the channel serves (POSIX: root or the
  // server's user; Windows: whoever the pipe's security let in).
  virtual bool admitted() const = 0;
  // Accepted side: who the peer is, for the log ("uid 0 (root), pid 4242").
  virtual std::string peer() const = 0;
};

class AdminListener {
 public:
  virtual ~AdminListener() = default;

  // Waits for the next client. Returns nothing once close() was called, or when the
  // channel fails for good.
  virtual std::unique_ptr<AdminConnection> accept() = 0;
  // Ends a waiting accept() and every later one; safe from any thread.
  virtual void close() = 0;
  // Where the channel is, for operators.
  virtual std::string location() const = 0;
};

// Opens the channel of the server `serverName` whose state is the record `recordName`,
// replacing one that a crashed server left behind. Returns nothing, with the reason in
// `error`, when it cannot be opened.
std::unique_ptr<AdminListener> listenForAdmin(const std::string& serverName,
                                              const std::string& recordName, std::string& error);

// Connects to the channel of a running server. Returns nothing when no server listens
// there; `refused` is then set when one may listen but this user may not reach it
// (access denied), with the system's account in `error`. On Windows a pipe of the
// channel's name that neither SYSTEM, the Administrators nor this user owns is no
// server's: nothing is sent to it, it counts as no server, and `error` says whose it is.
std::unique_ptr<AdminConnection> connectToAdmin(const std::string& serverName,
                                                const std::string& recordName, bool& refused,
                                                std::string& error);

}  // namespace platform
