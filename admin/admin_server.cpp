/*
 * Runs the administrator's channel: an accept thread takes connections from the listener, refuses
 * clients that are not admitted or that exceed maxAdminClients, and starts one thread per accepted
 * client. Each client's thread reads request lines and answers each through answer(), which holds
 * requestMutex_, so requests from all clients and from the web pages are carried out one at a
 * time. Clients are kept in a list with a done flag, and ended ones are joined whenever a new
 * client arrives. The destructor stops accepting first, then waits for the client threads, which
 * notice stopping_ within stopCheck.
 */
#include "admin/admin_server.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "admin/state_view.h"
#include "log/log.h"
#include "log/service_name.h"
#include "platform/admin_channel.h"
#include "state/data.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a client's thread looks whether the server stops.
constexpr std::chrono::milliseconds stopCheck = 200ms;
// A refused or turned-away client gets its answer only if it takes it at once.
constexpr std::chrono::milliseconds refusalWriteLimit = 100ms;

// Builds a refusal in the same shape as the request handlers' failures, for clients whose requests
// are never parsed.
std::string errorLine(const std::string& error) {
  return jsonLine({{"ok", false}, {"error", error}}) + "\n";
}

}  // namespace

std::string AdminServer::answer(const std::string& line, const std::string& peer) {
  // The settings record has no other guard, so the channel's clients and the web pages wait for
  // each other here.
  platform::MutexLock hold(requestMutex_);
  return answerAdminRequest(line, context_, peer);
}

std::unique_ptr<AdminServer> AdminServer::start(AdminContext context, std::string& error,
                                                std::chrono::milliseconds idleLimit) {
  std::unique_ptr<platform::AdminListener> listener =
      platform::listenForAdmin(serviceName, context.data.storeName, error);
  if (!listener) return nullptr;
  return std::unique_ptr<AdminServer>(
      new AdminServer(std::move(context), std::move(listener), idleLimit));
}

AdminServer::AdminServer(AdminContext context, std::unique_ptr<platform::AdminListener> listener,
                         std::chrono::milliseconds idleLimit)
    : context_(std::move(context)), listener_(std::move(listener)), idleLimit_(idleLimit) {
  // The thread starts last, after every member it uses has been initialised.
  acceptThread_ = std::thread([this] { acceptClients(); });
}

AdminServer::~AdminServer() {
  stopping_ = true;
  // Closing the listener makes accept return nothing, which ends the accept loop before its thread
  // is joined.
  listener_->close();
  acceptThread_.join();
  platform::MutexLock hold(clientsMutex_);
  // Each client's thread sees stopping_ within stopCheck and returns, so these joins end.
  for (Client& client : clients_) client.thread.join();
}

std::string AdminServer::location() const { return listener_->location(); }

void AdminServer::acceptClients() {
  while (std::unique_ptr<platform::AdminConnection> connection = listener_->accept()) {
    // Refusals are written with the short limit, so a client that does not read cannot hold up the
    // accept thread.
    if (!connection->admitted()) {
      sharedLog.warn("The administrator's channel refused %s", connection->peer().c_str());
      connection->write(errorLine("this channel serves only root and the server's own user"),
                        refusalWriteLimit);
      continue;
    }
    platform::MutexLock hold(clientsMutex_);
    // Ended clients are joined first, so they do not count against the limit.
    forgetEndedClients();
    if (clients_.size() >= maxAdminClients) {
      connection->write(errorLine("the channel is busy with other clients; try again"),
                        refusalWriteLimit);
      continue;
    }
    // A std::list keeps the reference stable while other clients are added and removed.
    Client& client = clients_.emplace_back();
    client.thread = std::thread(
        [this, &client, owned = std::shared_ptr<platform::AdminConnection>(std::move(connection))] {
          serve(*owned);
          // Set only after serve returns, so forgetEndedClients joins a thread that has nothing
          // left to do.
          client.done = true;
        });
  }
}

void AdminServer::forgetEndedClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = clients_.erase(it);
  }
}

void AdminServer::serve(platform::AdminConnection& connection) {
  const std::string peer = connection.peer();
  std::string pending;
  // How much of `pending` is known to hold no line end: a request of a megabyte comes
  // in many reads, and is searched once.
  std::size_t searched = 0;
  std::vector<char> buffer(64 * 1024);
  Clock::time_point deadline = Clock::now() + idleLimit_;
  while (!stopping_) {
    // The search starts where the last one stopped: e.g. 100 bytes without a newline plus 50 new
    // ones are searched from byte 100.
    const std::size_t lineEnd = pending.find('\n', searched);
    // Once a line is taken, the rest of pending has not been searched, so the search starts again
    // from the beginning.
    searched = lineEnd == std::string::npos ? pending.size() : 0;
    // Without a newline, the whole pending text counts, so an endless line is cut off once it
    // passes the limit.
    if ((lineEnd == std::string::npos ? pending.size() : lineEnd) > maxAdminRequestBytes) {
      connection.write(oversizedRequestAnswer(maxAdminRequestBytes), refusalWriteLimit);
      return;
    }
    if (lineEnd != std::string::npos) {
      std::string line = pending.substr(0, lineEnd);
      pending.erase(0, lineEnd + 1);
      // A line ended by CR LF is treated the same as one ended by LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!connection.write(answer(line, peer), adminWriteLimit)) return;
      // Only a full request resets the deadline; bytes that arrive slowly without a newline do not
      // keep a client connected.
      deadline = Clock::now() + idleLimit_;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // The wait is never longer than stopCheck, so a stopping server is noticed even while a client
    // stays silent.
    const long got = connection.read(buffer.data(), buffer.size(), std::min(left, stopCheck));
    // Zero means the client has closed; a negative result adds nothing, and the loop checks
    // stopping_ and the deadline again.
    if (got == 0) return;
    if (got > 0) pending.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace vorn
