// The administrator's side of a running server: the usage log, the administrator's
// channel, which vornctl uses, and, when the settings name them, the metrics scrape
// listener and the web administration. Started after the web server listens and stopped before it goes. None is
// needed to serve tokens: one that cannot start is reported to `log`, and the server
// runs without it.
//
// Threads: built and destroyed on the run mode's thread.
#pragma once

#include <memory>

#include "metrics/server_metrics.h"

class Data;

namespace vorn {

class AdminServer;
class AdminWeb;
class Log;
class ScrapeListener;
class TokenTable;
class UsageLog;
class web_server;

class Administration {
 public:
  // `data`, `table` and `server` must outlive this object.
  Administration(Data& data, TokenTable& table, web_server& server, Log& log);
  ~Administration();

  Administration(const Administration&) = delete;
  Administration& operator=(const Administration&) = delete;

 private:
  const MetricsSources metrics_;
  // Stopped first (it asks through the channel) and destroyed last (it follows the
  // usage log, which writes its last lines as it goes).
  std::unique_ptr<AdminWeb> web_;
  std::unique_ptr<UsageLog> usageLog_;
  std::unique_ptr<ScrapeListener> scrapeListener_;
  std::unique_ptr<AdminServer> channel_;
};

}  // namespace vorn
