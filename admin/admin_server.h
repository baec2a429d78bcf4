// The administrator's channel of a running server (platform/admin_channel.h): accepts
// its clients and answers their requests (admin/admin_requests.h), each client on a
// thread of its own, never on the token port.
//
// A client cannot hold the server up: a request line longer than maxAdminRequestBytes
// is answered with an error and the client dropped; a client that sends no complete
// request within adminIdleLimit, or does not take its answer within adminWriteLimit,
// is dropped; at most maxAdminClients are served at once, and the next are told the
// channel is busy. Requests are answered one at a time, and the token table is held
// only while a request is carried out, never while a client is read or written.
//
// Threads: built and destroyed on the run mode's thread. Destroying it closes the
// channel and waits for every client's thread to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "admin/admin_requests.h"
#include "platform/mutex.h"
#include "policy/policy_parser.h"
#include "platform/thread_annotations.h"

namespace platform {
class AdminConnection;
class AdminListener;
}  // namespace platform

namespace vorn {

// The longest request: a seat policy's text as a JSON string (where each double quote
// takes two bytes), with room for the rest.
inline constexpr std::size_t maxAdminRequestBytes = 2 * policy::maxPolicyBytes + 64 * 1024;
inline constexpr std::chrono::milliseconds adminIdleLimit{10000};
inline constexpr std::chrono::milliseconds adminWriteLimit{5000};
inline constexpr std::size_t maxAdminClients = 8;

class AdminServer {
 public:
  // Opens the channel of the server whose state `context.data` holds and serves it,
  // dropping clients that send no complete request within `idleLimit`. Returns
  // nothing, with the reason in `error`, when the channel cannot be opened.
  static std::unique_ptr<AdminServer> start(AdminContext context, std::string& error,
                                            std::chrono::milliseconds idleLimit = adminIdleLimit);
  ~AdminServer();

  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Where the channel is, for the operator.
  std::string location() const;

  // The answer to the request `line` from `peer`, carried out in turn with the
  // channel's own: the web administration's pages ask through here. Any thread.
  std::string answer(const std::string& line, const std::string& peer) EXCLUDES(requestMutex_);

 private:
  struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  AdminServer(AdminContext context, std::unique_ptr<platform::AdminListener> listener,
              std::chrono::milliseconds idleLimit);
  void acceptClients();
  void serve(platform::AdminConnection& connection);
  // Joins the threads of the clients that have ended.
  void forgetEndedClients() REQUIRES(clientsMutex_);

  AdminContext context_ GUARDED_BY(requestMutex_);
  const std::unique_ptr<platform::AdminListener> listener_;
  const std::chrono::milliseconds idleLimit_;
  std::atomic<bool> stopping_{false};

  // One request is carried out at a time: the settings record has no other guard.
  platform::Mutex requestMutex_;

  platform::Mutex clientsMutex_;
  std::list<Client> clients_ GUARDED_BY(clientsMutex_);

  std::thread acceptThread_;
};

}  // namespace vorn
