// The scrape listener of a build without prometheus-cpp (the Windows build).
#include "metrics/scrape_listener.h"

namespace vorn {

std::unique_ptr<ScrapeListener> startScrapeListener(const std::string& addressAndPort,
                                                    const MetricsSources&, std::string& error) {
  error = "Cannot listen for metrics scrapes at " + addressAndPort +
          ": the scrape listener is not available in the Windows build (vornctl metrics "
          "prints the metrics)";
  return nullptr;
}

}  // namespace vorn
