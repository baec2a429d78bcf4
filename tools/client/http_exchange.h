// One HTTP request on a connection of its own, as the token server wants it: a method
// word of its own, HTTP/1.0, no proxy, and the reply read until the server closes.
// Turns the transport's many errors into the few cases a client acts on. Two
// transports: libcurl on Linux (http_exchange_curl.cpp), Winsock on Windows
// (http_exchange_winsock.cpp), where Debian ships no libcurl to build against.
// Thread-safe: each call has its own connection; the transport is initialised once.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace vorn::client {

struct HttpReply {
  enum class Status {
    answered,     // a complete reply came; `httpCode` and `body` hold it
    noReply,      // the server closed (or reset) the connection without a reply
    unreachable,  // no connection, or no reply within the timeouts
    badAddress,   // the URL is not one the transport can use; nothing was sent
    cancelled,    // `cancel` became true
    failed,       // anything else (a reply that is not HTTP, one too large, ...)
  };
  Status status = Status::failed;
  long httpCode = 0;
  std::string body;
  std::string detail;  // the transport's explanation when not answered
};

struct HttpTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
};

// Sends `method` `url` (no body) and reads the reply. When `cancel` is given, the
// request is abandoned soon after it becomes true (within a second).
HttpReply httpExchange(const std::string& method, const std::string& url,
                       const HttpTimeouts& timeouts, const std::atomic<bool>* cancel = nullptr);

// `value` with every byte but letters, digits and "-._~" written as %XX (url_escape.cpp).
std::string urlEscape(const std::string& value);

}  // namespace vorn::client
