// A server for the client's behaviour table (behaviour_table.h), the same on Linux and
// Windows: it listens on 127.0.0.1, on a port the system picks, and answers every
// connection with the same scripted bytes once it has read the request's head, or
// closes it without a byte when the script is empty, until it goes. It keeps the
// request line of the last request. Test code, for the table's runners only; its
// system calls are in scripted_reply_server_posix.cpp and _win32.cpp.
// Thread-safe: it serves on a thread of its own.
#pragma once

#include <memory>
#include <string>

namespace vorn::client::testing {

class ScriptedReplyServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit ScriptedReplyServer(std::string reply);
  ~ScriptedReplyServer();
  ScriptedReplyServer(const ScriptedReplyServer&) = delete;
  ScriptedReplyServer& operator=(const ScriptedReplyServer&) = delete;

  int port() const;
  // The first line of the last request read, without its line end ("" before one).
  std::string lastRequestLine() const;

  struct Listener;

 private:
  std::unique_ptr<Listener> listener_;
};

// A port of 127.0.0.1 where nothing listens: one that was listened on a moment ago.
int portWithoutListener();

}  // namespace vorn::client::testing
