// The web administration's HTTPS listener, served by libmicrohttpd with GnuTLS (both
// linked into the program, nothing loaded by name at run time): TLS 1.2 and 1.3 only,
// a pool of listenerThreads threads that wait on many connections each (epoll), so that
// slow clients hold no thread; a connection idle for connectionTimeout is closed; at
// most maxConnections at once, maxConnectionsPerAddress of them from one address; a
// request's head must fit in a connection's memory limit, and a body past maxBodyBytes
// is answered 413: the rest of it is still read, to its end, but not kept. Each whole request is handed to
// `handler` on one of the pool's threads, and its answer sent back.
//
// Threads: start and destroy it from one thread; `handler` is called from the pool's
// threads, several at once.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "webadmin/tls_identity.h"
#include "webadmin/web_exchange.h"

struct MHD_Daemon;

namespace vorn::webadmin {

inline constexpr unsigned listenerThreads = 4;
inline constexpr std::chrono::seconds connectionTimeout{10};
inline constexpr unsigned maxConnections = 64;
inline constexpr unsigned maxConnectionsPerAddress = 16;
inline constexpr std::size_t maxBodyBytes = 16 * 1024;

using WebHandler = std::function<WebAnswer(const WebRequest&)>;

class AdminWebListener {
 public:
  // Listens at the IPv4 `address` and `port` with `identity`. Returns the listener, or
  // nothing with the reason in `error`.
  static std::unique_ptr<AdminWebListener> start(const std::string& address, int port,
                                                 const TlsIdentity& identity, WebHandler handler,
                                                 std::string& error);
  // Stops listening and waits for the requests under way.
  ~AdminWebListener();

  AdminWebListener(const AdminWebListener&) = delete;
  AdminWebListener& operator=(const AdminWebListener&) = delete;

 private:
  explicit AdminWebListener(WebHandler handler);
  // The daemon's complaints while it starts, for the error it reports; afterwards
  // (a client's failed handshake, say) they are dropped, as a client could make many.
  static void keepStartMessage(void* self, const char* format, va_list arguments);

  const WebHandler handler_;
  // What the daemon reads while it runs: it keeps pointers to them.
  std::string certificatePem_;
  std::string keyPem_;
  MHD_Daemon* daemon_ = nullptr;

  platform::Mutex messagesMutex_;
  std::string startMessages_ GUARDED_BY(messagesMutex_);
  bool started_ GUARDED_BY(messagesMutex_) = false;
};

}  // namespace vorn::webadmin
