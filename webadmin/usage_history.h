// The usage log's running totals for the overview (report/usage_totals.h), kept up to
// date as the log is written: it follows the log (usage/usage_follower.h), reading the
// files once when the log starts, on the log's own thread, then adding each line
// written. Until that first reading is done, it has no figures to give.
//
// Threads: the usage log's thread feeds it; any thread may ask for the figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "report/usage_totals.h"
#include "usage/usage_follower.h"

namespace vorn::webadmin {

class UsageHistory final : public UsageFollower {
 public:
  UsageHistory() : totals_(false) {}

  void catchUp(const std::string& folder, const std::string& name) override;
  void written(const std::string& lines) override;

  // The figures as of `now`; nothing before the files have been read.
  std::optional<report::UsageOverview> overview(std::int64_t now) const;
  // How long the first reading took, in milliseconds; -1 while it runs.
  std::int64_t catchUpMilliseconds() const { return catchUpMilliseconds_.load(); }

 private:
  report::UsageTotals totals_;
  std::atomic<bool> ready_{false};
  std::atomic<std::int64_t> catchUpMilliseconds_{-1};
};

}  // namespace vorn::webadmin
