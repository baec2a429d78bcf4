// The server's metrics in Prometheus's text exposition format, version 0.0.4: the
// answer to the administrator's `metrics` command, for vornctl to print (a file for
// node_exporter's textfile collector, say). Written here rather than by prometheus-cpp,
// which the Windows build does not have.
//
// Threads: pure functions; prometheusText(sources) gathers as collectMetrics does.
#pragma once

#include <string>
#include <vector>

#include "metrics/metric_family.h"
#include "metrics/server_metrics.h"

namespace vorn {

// `families` as text: for each family a HELP and a TYPE line, then one line a sample;
// a histogram's sample as its cumulative "_bucket" lines (ending in le="+Inf"), "_sum"
// and "_count". Label values and help texts are escaped; every line ends in "\n".
std::string prometheusText(const std::vector<MetricFamily>& families);

// The server's metrics, as they are now, as text.
std::string prometheusText(const MetricsSources& sources);

}  // namespace vorn
