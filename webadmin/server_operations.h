// The web administration's operations on the running server (admin_operations.h): the
// administrator's channel's requests, carried out in turn with the channel's own; the
// usage history's figures; and the usage log, for the record of each action.
//
// Threads: any.
#pragma once

#include "webadmin/admin_operations.h"

namespace vorn {
class AdminServer;
class UsageLog;
}  // namespace vorn

namespace vorn::webadmin {

class UsageHistory;

class ServerOperations final : public AdminOperations {
 public:
  // All must outlive this object; `usageLog` may be null (no usage log).
  ServerOperations(AdminServer& channel, UsageLog* usageLog, const UsageHistory& history)
      : channel_(channel), usageLog_(usageLog), history_(history) {}

  nlohmann::json carryOut(const nlohmann::json& request, const std::string& who) override;
  std::optional<report::UsageOverview> usage(std::int64_t now) override;
  void record(const AdministratorAction& action) override;

 private:
  AdminServer& channel_;
  UsageLog* const usageLog_;
  const UsageHistory& history_;
};

}  // namespace vorn::webadmin
