// The server's metrics gathered from where they are kept: the pool size and start time
// of the settings, the leases and counters of the token table, how its saves went, the
// request statistics of the web server and, when the table is a view of a pool shared
// through etcd, the round trips to etcd and whether the view is stale. Every name
// begins with "vorn_"; counters end in "_total", times are in seconds and sizes in
// bytes (docs/operations.md lists them all).
//
// Threads: any thread may gather while the sources live. Gathering holds the token
// table a moment at a time (once for the leases, once for each kind of its counts), so
// it must not be called from inside a `read` callback of the table.
#pragma once

#include <vector>

#include "metrics/metric_family.h"

class Data;

namespace vorn {

class RequestStatistics;
class TokenTable;
struct CommitStatistics;

// Where the metrics come from; none is owned, and all must outlive whatever gathers
// from them.
struct MetricsSources {
  const Data& data;
  TokenTable& table;
  const RequestStatistics& requests;
};

// The metrics as they are now, in a fixed order of families; the families of the shared
// pool come last, and only for a table that is a view of one. Gathering purges the run-
// out leases first, as every operation on the table does, so that a quiet server does
// not go on counting leases that ran out.
std::vector<MetricFamily> collectMetrics(const MetricsSources& sources);

// The save times of `statistics` as a histogram in seconds, with a bound at each power
// of two microseconds from 8 µs to about 16.8 s.
HistogramValue saveTimeHistogram(const CommitStatistics& statistics);

}  // namespace vorn
