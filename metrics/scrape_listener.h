// The optional HTTP listener that Prometheus scrapes: serves the server's metrics at
// /metrics on one IPv4 address and port, apart from the web server that serves the
// clients. prometheus-cpp does the serving (on threads of its own) and the writing of
// the text; each scrape gathers the metrics afresh (server_metrics.h). The Windows
// build has no such listener (prometheus-cpp has no Windows build here); there
// startScrapeListener always fails, and the administrator's `metrics` command is the
// way to the metrics.
//
// Threads: start the listener and destroy it from one thread; scrapes run meanwhile
// on the listener's own threads, 16 of them: a connection must bring its whole request
// within 5 seconds, so clients that hold connections open and send a byte now and then
// keep neither scrapes from being answered (up to 15 of them) nor a thread for long.
#pragma once

#include <memory>
#include <string>

#include "metrics/server_metrics.h"

namespace vorn {

class ScrapeListener {
 public:
  // Stops listening; a scrape under way is finished first.
  virtual ~ScrapeListener() = default;
};

// Listens at `addressAndPort` (isScrapeAddressValid: "127.0.0.1:9464") and exactly
// there. The sources must outlive the listener. Returns the listener, or nothing with
// the reason in `error`: an address that is not valid, one that cannot be bound (in
// use, not an address of this computer), or a build without the listener.
std::unique_ptr<ScrapeListener> startScrapeListener(const std::string& addressAndPort,
                                                    const MetricsSources& sources,
                                                    std::string& error);

}  // namespace vorn
