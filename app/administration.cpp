/*
 * Starts the administrator's services around a running server: metrics sources, the web
 * administration's preparation, the usage log, an optional scrape listener, the channel, and then
 * the web administration on top of the channel. Any service that fails is logged as a warning and
 * skipped, so the server keeps serving tokens. Order matters because later services use earlier
 * ones.
 */
#include "app/administration.h"

#include <string>

#include "admin/admin_server.h"
#include "admin/setting_change.h"
#include "http/web_server.h"
#include "log/log.h"
#include "metrics/exposition.h"
#include "metrics/scrape_listener.h"
#include "state/data.h"
#include "usage/usage_log.h"
#include "webadmin/admin_web.h"

namespace vorn {

// The metrics sources are ready before any listener that reads them starts.
Administration::Administration(Data& data, TokenTable& table, web_server& server, Log& log)
    : metrics_{data, table, server.requestStatistics()} {
  // Read before the channel, the only thing that changes them, opens.
  const std::string scrapeAddress = data.settings.value(metricsListenSetting);
  const UsageLogLimits usageLimits = UsageLogLimits::from(data.settings);
  std::string error;
  // Prepared before the usage log starts, so that its overview follows every line.
  web_ = prepareAdminWeb(data);
  // The follower is passed only when the web administration was prepared; otherwise the log runs
  // with no follower.
  usageLog_ = UsageLog::start(data, table, usageLimits, error, std::chrono::seconds(1),
                              web_ ? web_->usageFollower() : nullptr);
  if (!usageLog_) log.warn("The usage log cannot be opened (%s); usage is not recorded.", error.c_str());
  if (!scrapeAddress.empty()) {
    scrapeListener_ = startScrapeListener(scrapeAddress, metrics_, error);
    if (!scrapeListener_) log.warn("The metrics are not served over HTTP: %s", error.c_str());
  }
  // The metrics callback captures this, which stays valid because the channel is a member
  // destroyed with this object.
  AdminContext context{data, table, [this] { return prometheusText(metrics_); }, data.port,
                       data.listenAddress};
  channel_ = AdminServer::start(std::move(context), error);
  if (!channel_) {
    log.warn("The administrator's channel cannot be opened (%s); vornctl cannot reach this "
             "server while it runs.", error.c_str());
  }
  if (web_) {
    std::string started;
    // The web administration sends its requests through the channel, so it is not started without
    // one.
    if (!channel_) {
      log.warn("The web administration is not served: it needs the administrator's channel.");
    } else if (!web_->start(*channel_, usageLog_.get(), started, error)) {
      log.warn("The web administration is not served: %s", error.c_str());
    } else {
      log.info("Web administration at %s", started.c_str());
    }
  }
}

Administration::~Administration() {
  // The web administration is stopped explicitly first. The members are then destroyed in reverse
  // order of declaration: the channel, the scrape listener, the usage log, and finally web_.
  if (web_) web_->stop();
}

}  // namespace vorn
