/*
 * Builds the overview's content from the channel's "status" answer and the optional usage totals.
 * It shows figures for the pool, the tokens in use, the free tokens and, once usage is known, the
 * refusals since midnight. A sentence on saving follows, then either a note that usage is still
 * being read or a refusal legend with two bar charts. The page is framed with a self-refresh to
 * "/?refresh=1" every overviewRefreshSeconds.
 */
#include "webadmin/overview_page.h"

#include <numeric>

#include "output/html_escape.h"
#include "report/report_time.h"
#include "webadmin/usage_bars.h"

namespace vorn::webadmin {
namespace {

using nlohmann::json;

// `value` and `label` are escaped; `id` comes from literals in this file and goes in as it is.
std::string figure(const std::string& value, const std::string& label, const char* id) {
  return std::string("<div class=\"figure\" id=\"") + id + "\"><div class=\"value\">" +
         escapeHtml(value) + "</div><div class=\"label\">" + escapeHtml(label) + "</div></div>";
}

// Only integer JSON numbers count. A missing member, a string or a floating number gives
// `otherwise`.
std::int64_t numberOr(const json& status, const char* name, std::int64_t otherwise) {
  const auto found = status.find(name);
  return found != status.end() && found->is_number_integer() ? found->get<std::int64_t>() : otherwise;
}

// Whether the state is being saved, in words.
std::string saveState(const json& status, std::int64_t now, const report::ReportCalendar& calendar) {
  // 0 means saving is not failing. A failure time takes precedence, and no other save text or pool
  // sentence is shown.
  const std::int64_t failingSince = numberOr(status, "savingFailedSince", 0);
  if (failingSince != 0) {
    return "<p class=\"error\" id=\"save-state\">The state cannot be saved since " +
           calendar.text(failingSince) + ": leases granted now may be lost in a crash.</p>";
  }
  const std::int64_t lastSaved = numberOr(status, "lastSaved", 0);
  // The age is now minus lastSaved in seconds: a save at 940 seen at 1000 reads "60 s ago".
  std::string text = lastSaved == 0 ? "Nothing has needed saving since the start."
                                    : "Saved; the last save was at " + calendar.text(lastSaved) +
                                          " (" + std::to_string(now - lastSaved) + " s ago).";
  // A "sharedPool" object adds a sentence, with an empty name when its "name" is missing.
  if (const auto shared = status.find("sharedPool"); shared != status.end() && shared->is_object()) {
    const std::string name = shared->value("name", "");
    text += " The pool is the shared pool " + name + " in etcd";
    const auto stale = shared->find("staleSince");
    text += stale != shared->end() && stale->is_number()
                ? ", which has not answered since " + calendar.text(stale->get<std::int64_t>()) + "."
                : ".";
  }
  // The whole sentence, including the pool's name, is escaped once here.
  return "<p id=\"save-state\">" + escapeHtml(text) + "</p>";
}

}  // namespace

std::string overviewPage(const Viewer& viewer, const json& status,
                         const std::optional<report::UsageOverview>& usage, std::int64_t now) {
  const report::ReportCalendar calendar(false);
  const std::int64_t pool = numberOr(status, "pool", 0);
  const std::int64_t inUse = numberOr(status, "inUse", 0);
  std::string content = "<div class=\"figures\">";
  content += figure(std::to_string(pool), "tokens in the pool", "pool");
  content += figure(std::to_string(inUse), "in use", "in-use");
  // Never negative: when inUse exceeds pool, "free" shows 0.
  content += figure(std::to_string(pool > inUse ? pool - inUse : 0), "free", "free");
  if (usage) {
    const auto& refused = usage->refusedToday;
    // The sum over every refusal kind that refusedToday holds.
    const std::int64_t total = std::accumulate(refused.begin(), refused.end(), std::int64_t{0});
    content += figure(std::to_string(total), "refusals since midnight", "refused-today");
  }
  content += "</div>\n";
  content += saveState(status, now, calendar);
  if (!usage) {
    content += "<p id=\"usage-pending\">The usage history is being read; the charts follow.</p>";
  } else {
    const auto& refused = usage->refusedToday;
    content += "<p class=\"legend\">Refusals since midnight: " +
               std::to_string(refused[report::refusedPoolFull]) + " for a full pool, " +
               std::to_string(refused[report::refusedAppVersion]) +
               " for the application version, " + std::to_string(refused[report::refusedPolicy]) +
               " by the seat policy.</p>";
    // A negative usage pool means it is not known, and the status's pool draws the dashed line
    // instead.
    const std::int64_t usagePool = usage->pool >= 0 ? usage->pool : pool;
    content += "<h2>The last 24 hours</h2>" +
               usageBarsSvg(usage->hours, usagePool, "Tokens in use per hour", true, false);
    content += "<h2>The last 30 days</h2>" +
               usageBarsSvg(usage->days, usagePool, "Tokens in use per day", false, false);
    content += "<p class=\"legend\">Light bars: the most tokens in use; dark bars: the average "
               "over the time; dashed line: the pool. Times are the server's local time.</p>";
  }
  return framedPage("Overview", viewer, Section::overview, content,
                    std::string("/?") + refreshQuery + "=1", overviewRefreshSeconds);
}

}  // namespace vorn::webadmin
