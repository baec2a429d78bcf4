/*
 * Keeps the usage log's running totals up to date. catchUp reads the existing files once, times
 * the read and then marks the history ready. After that, written adds each new line to the totals.
 * Until catchUp has finished, overview gives nothing.
 */
#include "webadmin/usage_history.h"

#include <chrono>
#include <string_view>

#include "log/log.h"
#include "platform/clock.h"

namespace vorn::webadmin {

void UsageHistory::catchUp(const std::string& folder, const std::string& name) {
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  // A log that is not there yet (a first start) has nothing to read: the lines to come
  // are all there is.
  totals_.load(report::UsageLogLocation{folder, name, ""}, platform::currentTime(), error);
  catchUpMilliseconds_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
  // Set last, after the load and the timing, so that overview answers only once the files have
  // been read.
  ready_ = true;
  sharedLog.info("Web administration: the usage history was read in %lld ms",
                 static_cast<long long>(catchUpMilliseconds_.load()));
}

void UsageHistory::written(const std::string& lines) {
  // Splits on '\n' and skips empty lines; a final piece with no newline is still added, so
  // "a\n\nb" adds "a" and then "b".
  std::string_view rest(lines);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) totals_.add(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

std::optional<report::UsageOverview> UsageHistory::overview(std::int64_t now) const {
  if (!ready_) return std::nullopt;
  return totals_.overview(now);
}

}  // namespace vorn::webadmin
