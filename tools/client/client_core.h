// The client library's own implementation of the requests and the lease holder, in
// C++, behind the C interface (client_c.h) that the libraries export. <vorn/client.h>
// reaches these through that interface only; inside the library they are called
// directly. The types are those of <vorn/client.h>; what each function does is said
// there, at its namesake.
// Threads: as <vorn/client.h> says of its namesakes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/client/vorn_client.h"

namespace vorn::client::core {

const char* describe(Outcome outcome);
AcquireResult acquire(const Server& server, const GrantRequest& request);
Result renew(const Server& server, const Grant& grant);
ReturnResult returnToken(const Server& server, const Grant& grant);
Result probe(const Server& server);
bool decodeGrant(const std::string& encoded, const std::string& tokenId, int protocolVersion,
                 Grant& grant, std::string& why);

// renew(), abandoned soon after `cancel` becomes true; `cancelled` then tells so. The
// lease holder must be able to stop at once while a renewal is under way.
Result sendRenewal(const Server& server, const Grant& grant, const std::atomic<bool>* cancel,
                   bool& cancelled);

// The renewing thread and the return of vorn::client::LeaseHolder.
class LeaseHolder {
 public:
  using Settings = vorn::client::LeaseHolder::Settings;
  using Stats = vorn::client::LeaseHolder::Stats;

  LeaseHolder(Server server, Grant grant, Settings settings);
  ~LeaseHolder();
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  std::chrono::milliseconds renewEvery() const { return renewEvery_; }
  Stats stats() const;

 private:
  void run();

  const Server server_;
  const Grant grant_;
  const Settings settings_;
  const std::chrono::milliseconds renewEvery_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  Stats stats_;
  std::thread thread_;
};

}  // namespace vorn::client::core
