// The overview: the pool, the tokens in use, the refusals since midnight, whether the
// state is being saved, and charts of the tokens in use over the last 24 hours and 30
// days from the usage log's running totals. It refreshes itself every
// overviewRefreshSeconds through a URL that marks the request as a refresh, which does
// not count as activity for the session's idle limit. Pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "report/usage_totals.h"
#include "webadmin/page_frame.h"

namespace vorn::webadmin {

inline constexpr int overviewRefreshSeconds = 15;
// The query that marks the overview's own refresh.
inline constexpr char refreshQuery[] = "refresh";

// `status` is the channel's answer to "status"; `usage` nothing while the usage log is
// being read (or when there is none: `usageKnown` false).
std::string overviewPage(const Viewer& viewer, const nlohmann::json& status,
                         const std::optional<report::UsageOverview>& usage, std::int64_t now);

}  // namespace vorn::webadmin
