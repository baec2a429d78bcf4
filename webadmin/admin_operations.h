// What the web administration's pages read and change of the running server: the same
// requests, checks and messages as the administrator's channel that vornctl uses
// (admin/admin_requests.h), carried out one at a time with those of the channel; the
// usage figures of the overview; and the usage log, where every action is recorded as
// who did what. Abstract, so that the site's rules can be tried without a server.
//
// Threads: any; an implementation serialises what must be.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "report/usage_totals.h"
#include "usage/usage_log.h"

namespace vorn::webadmin {

class AdminOperations {
 public:
  virtual ~AdminOperations() = default;
  // The channel's answer to `request` ({"command": "status"}, "show", "release",
  // "set"), on behalf of `who` (for the server's log).
  virtual nlohmann::json carryOut(const nlohmann::json& request, const std::string& who) = 0;
  // The usage figures as of `now`; nothing while the usage log is still being read
  // after the start, or when there is no usage log.
  virtual std::optional<report::UsageOverview> usage(std::int64_t now) = 0;
  // Writes `action` to the usage log (when there is one).
  virtual void record(const AdministratorAction& action) = 0;
};

}  // namespace vorn::webadmin
