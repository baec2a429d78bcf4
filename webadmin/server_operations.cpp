/*
 * Carries out the web administration's operations through the AdminServer channel, with JSON text
 * passed both ways, and through the usage history and log; with no usage log, usage gives nothing
 * and record does nothing.
 */
#include "webadmin/server_operations.h"

#include "admin/admin_server.h"
#include "webadmin/usage_history.h"

namespace vorn::webadmin {

nlohmann::json ServerOperations::carryOut(const nlohmann::json& request, const std::string& who) {
  // With error_handler_t::replace, dump substitutes invalid UTF-8 instead of throwing.
  const std::string answer = channel_.answer(
      request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), who);
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return {{"ok", false}, {"error", "the server's answer cannot be read"}};
  return parsed;
}

std::optional<report::UsageOverview> ServerOperations::usage(std::int64_t now) {
  if (!usageLog_) return std::nullopt;
  return history_.overview(now);
}

void ServerOperations::record(const AdministratorAction& action) {
  if (usageLog_) usageLog_->administratorActed(action);
}

}  // namespace vorn::webadmin
