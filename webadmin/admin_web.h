// The web administration of a running server, when its settings name a listener
// (admin-web): the HTTPS listener with its certificate, the site with its accounts and
// sessions, and the usage history behind the overview. It is prepared before the usage
// log starts, so that its history follows the log from its first line, and started
// once the administrator's channel is open, as every change it makes goes through the
// channel's requests. The Windows build has none: there it reports that it cannot
// start.
//
// Threads: prepared, started, stopped and destroyed on the run mode's thread; it serves
// on threads of its own.
#pragma once

#include <memory>
#include <string>

class Data;

namespace vorn {

class AdminServer;
class UsageFollower;
class UsageLog;

class AdminWeb {
 public:
  virtual ~AdminWeb() = default;
  // What follows the usage log for the overview; nothing when it is not needed.
  virtual UsageFollower* usageFollower() = 0;
  // Listens, and serves through `channel` and `usageLog` (nothing when the usage log
  // could not start), which must outlive this object. Returns false, with the reason in
  // `error`, when it cannot; `started` then says where it listens, and the certificate's
  // fingerprint, for the operator.
  virtual bool start(AdminServer& channel, UsageLog* usageLog, std::string& started,
                     std::string& error) = 0;
  // Stops listening and waits for the requests under way; the usage log's follower
  // stays until this object goes, after the log.
  virtual void stop() = 0;
};

// The web administration the settings of `data` name; nothing when they name none.
// `data` must outlive it.
std::unique_ptr<AdminWeb> prepareAdminWeb(const Data& data);

}  // namespace vorn
