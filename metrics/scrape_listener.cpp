// The scrape listener served by prometheus-cpp (through civetweb).
#include "metrics/scrape_listener.h"

#include <CivetServer.h>
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "metrics/scrape_address.h"

namespace vorn {
namespace {

prometheus::MetricType prometheusType(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return prometheus::MetricType::Counter;
    case MetricType::histogram:
      return prometheus::MetricType::Histogram;
    case MetricType::gauge:
      break;
  }
  return prometheus::MetricType::Gauge;
}

prometheus::ClientMetric prometheusSample(MetricType type, const MetricSample& sample) {
  prometheus::ClientMetric metric;
  for (const MetricLabel& label : sample.labels) metric.label.push_back({label.name, label.value});
  switch (type) {
    case MetricType::counter:
      metric.counter.value = sample.value;
      break;
    case MetricType::gauge:
      metric.gauge.value = sample.value;
      break;
    case MetricType::histogram:
      metric.histogram.sample_count = sample.histogram.count;
      metric.histogram.sample_sum = sample.histogram.sum;
      for (const HistogramValue::Bucket& bucket : sample.histogram.buckets) {
        metric.histogram.bucket.push_back({bucket.cumulativeCount, bucket.upperBound});
      }
      metric.histogram.bucket.push_back(
          {sample.histogram.count, std::numeric_limits<double>::infinity()});
      break;
  }
  return metric;
}

// The server's metrics for prometheus-cpp, gathered at each scrape.
class ServerMetrics : public prometheus::Collectable {
 public:
  explicit ServerMetrics(const MetricsSources& sources) : sources_(sources) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    for (const MetricFamily& family : collectMetrics(sources_)) {
      prometheus::MetricFamily converted;
      converted.name = family.name;
      converted.help = family.help;
      converted.type = prometheusType(family.type);
      for (const MetricSample& sample : family.samples) {
        converted.metric.push_back(prometheusSample(family.type, sample));
      }
      out.push_back(std::move(converted));
    }
    return out;
  }

 private:
  const MetricsSources sources_;
};

// civetweb tells why it could not start (the address in use, say) only through its log
// callback, on the thread that starts it; the starting thread points this at a text
// that collects those messages while it starts a listener.
thread_local std::string* startMessages = nullptr;

int keepStartMessage(const mg_connection*, const char* message) {
  if (startMessages != nullptr) {
    if (!startMessages->empty()) *startMessages += "; ";
    *startMessages += message;
  }
  // The listener's later messages (a scraper that went away) are not worth a log line.
  return 1;
}

class CollectStartMessages {
 public:
  explicit CollectStartMessages(std::string& messages) { startMessages = &messages; }
  ~CollectStartMessages() { startMessages = nullptr; }
  CollectStartMessages(const CollectStartMessages&) = delete;
  CollectStartMessages& operator=(const CollectStartMessages&) = delete;
};

class PrometheusScrapeListener : public ScrapeListener {
 public:
  // Throws what prometheus-cpp throws when it cannot listen.
  PrometheusScrapeListener(const std::string& addressAndPort, const MetricsSources& sources,
                           const CivetCallbacks& callbacks)
      : metrics_(std::make_shared<ServerMetrics>(sources)),
        exposer_(civetOptions(addressAndPort), &callbacks) {
    exposer_.RegisterCollectable(metrics_);
  }

 private:
  // Each connection holds one of the listener's threads until its request is answered
  // or timed out, and anyone who can reach the port may open connections and send
  // their requests a byte at a time. So there are threads to spare for that many such
  // connections while scrapes are still answered at once, and a request must arrive
  // whole within a few seconds: beyond that many, a scrape waits at most that long for
  // a thread, well within Prometheus's scrape timeout (10 s by default).
  static constexpr int scrapeThreads = 16;
  static constexpr int requestTimeoutMs = 5000;

  static std::vector<std::string> civetOptions(const std::string& addressAndPort) {
    return {"listening_ports", addressAndPort,
            "num_threads", std::to_string(scrapeThreads),
            "request_timeout_ms", std::to_string(requestTimeoutMs)};
  }

  std::shared_ptr<ServerMetrics> metrics_;
  // Declared after metrics_, so that it stops serving before they go.
  prometheus::Exposer exposer_;
};

}  // namespace

std::unique_ptr<ScrapeListener> startScrapeListener(const std::string& addressAndPort,
                                                    const MetricsSources& sources,
                                                    std::string& error) {
  error.clear();
  const std::string context = "Cannot listen for metrics scrapes at " + addressAndPort + ": ";
  // civetweb would also take a port alone (every address), several listeners, and
  // suffixes of its own; only the one address given is ever listened on.
  if (!isScrapeAddressValid(addressAndPort)) {
    error = context + "not an IPv4 address and port such as 127.0.0.1:9464";
    return nullptr;
  }
  CivetCallbacks callbacks;
  callbacks.log_message = keepStartMessage;
  std::string messages;
  try {
    const CollectStartMessages collect(messages);
    return std::make_unique<PrometheusScrapeListener>(addressAndPort, sources, callbacks);
  } catch (const std::exception& e) {
    error = context + (messages.empty() ? std::string(e.what()) : messages);
    return nullptr;
  }
}

}  // namespace vorn
