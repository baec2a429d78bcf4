/*
 * Gathers the server's current figures into an ordered list of metric families: the settings'
 * start time and pool size, the token table's leases and counters, how its saves went, the web
 * server's request statistics and, only when the table is a view of a shared pool, the pool's
 * round trips to etcd and its staleness. collectMetrics reads every source first and then builds
 * the families with three helpers: one unlabelled sample, one sample per label value, or one
 * histogram sample. The histograms turn counts kept in microseconds into Prometheus-style buckets
 * in seconds through histogramFromBuckets. The shared pool's families are appended last by
 * addSharedPoolFamilies.
 */
#include "metrics/server_metrics.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cluster/shared_pool.h"
#include "http/request_statistics.h"
#include "state/data.h"
#include "state/lease_list.h"
#include "tokens/token_table.h"

namespace vorn {
namespace {

// Every time is kept in whole microseconds and shown in seconds, so each conversion divides by
// this; for example, 150 µs becomes 0.00015 s.
constexpr double microsecondsPerSecond = 1e6;

// The save-time buckets of CommitStatistics are a quarter of a power of two wide;
// every fourth one ends at a power of two. 2^24 µs is the last bound below the last
// bucket, which also holds every longer time.
constexpr int firstSaveBoundPower = 3;
// With powers 3 to 24 there are 22 bounds, from 8 µs to 2^24 µs = 16.777216 s; a time past the
// last bound is counted only in the histogram's total count.
constexpr int lastSaveBoundPower = 24;
// Bucket 4 × 24 = 96 is the one that closes the last bound. If it were the last bucket, which also
// holds every longer time, those longer times would be counted below 16.777216 s.
static_assert(4 * lastSaveBoundPower < CommitStatistics::timeBuckets - 1,
              "the last bound must end a bucket of its own");

// The sample has no labels and an empty histogram; the family's name, help and type are moved in.
MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily family{std::move(name), std::move(help), type, {}};
  family.samples.push_back(MetricSample{{}, value, {}});
  return family;
}

// One sample for each value of the label `label`.
MetricFamily labelled(std::string name, std::string help, MetricType type,
                      const std::string& label,
                      const std::vector<std::pair<std::string, double>>& values) {
  // The samples keep the order of `values`; when `values` is empty, the family has no sample at
  // all.
  MetricFamily family{std::move(name), std::move(help), type, {}};
  for (const auto& [labelValue, value] : values) {
    family.samples.push_back(MetricSample{{{label, labelValue}}, value, {}});
  }
  return family;
}

// The sample's plain value is 0 because a histogram family carries its figures in the histogram
// part.
MetricFamily histogram(std::string name, std::string help, HistogramValue value) {
  MetricFamily family{std::move(name), std::move(help), MetricType::histogram, {}};
  family.samples.push_back(MetricSample{{}, 0, std::move(value)});
  return family;
}

// The bounds come from RequestStatistics in microseconds and are turned into seconds; the bucket
// counts are copied as they are into a vector for histogramFromBuckets, and the running total
// becomes the histogram's sum.
HistogramValue requestTimeHistogram(const RequestStatistics::Snapshot& requests) {
  std::vector<double> bounds;
  for (std::uint64_t bound : RequestStatistics::latencyBoundsMicroseconds) {
    bounds.push_back(static_cast<double>(bound) / microsecondsPerSecond);
  }
  return histogramFromBuckets(
      bounds, std::vector<std::uint64_t>(requests.latency.begin(), requests.latency.end()),
      static_cast<double>(requests.latencyMicrosecondsTotal) / microsecondsPerSecond);
}

// The families of the round trips to etcd and of the view's freshness, for a table
// that is a view of a shared pool.
void addSharedPoolFamilies(const cluster::SharedPool& pool, std::vector<MetricFamily>& families) {
  // The statistics and the staleness are each read once, so all the counters below come from the
  // same read.
  const cluster::PoolStatistics trips = pool.statistics();
  const std::optional<std::int64_t> staleSince = pool.staleSince();
  // Casts any of the integer widths the statistics use to the double a sample holds.
  const auto number = [](auto n) { return static_cast<double>(n); };
  families.push_back(single("vorn_etcd_round_trips_total",
                            "Requests to etcd that etcd answered (changes, reads, the watch's "
                            "reloads and the health checks).",
                            MetricType::counter, number(trips.roundTrips)));
  families.push_back(single("vorn_etcd_round_trip_seconds_total",
                            "Time the answered requests to etcd took together; the mean: "
                            "divide by vorn_etcd_round_trips_total.",
                            MetricType::counter,
                            number(trips.roundTripMicroseconds) / microsecondsPerSecond));
  families.push_back(single("vorn_etcd_conflicts_total",
                            "Changes etcd refused because a key they involve had changed "
                            "since they were planned; each is planned again.",
                            MetricType::counter, number(trips.conflicts)));
  families.push_back(single("vorn_etcd_unanswered_total",
                            "Requests to etcd that got no answer from any member.",
                            MetricType::counter, number(trips.unreachable)));
  // staleSince holds a value only while etcd does not answer; the same optional feeds both this
  // flag and the time in the next family, so the two always agree.
  families.push_back(single("vorn_shared_pool_stale",
                            "1 while etcd does not answer and the view of the shared pool is "
                            "the pool as last seen, 0 while it answers.",
                            MetricType::gauge, staleSince ? 1 : 0));
  families.push_back(single("vorn_shared_pool_stale_since_seconds",
                            "Since when etcd has not answered, in seconds since 1970-01-01 "
                            "00:00 UTC; 0 while it answers.",
                            MetricType::gauge, staleSince ? number(*staleSince) : 0));
  families.push_back(single("vorn_etcd_ambiguous_total",
                            "Changes whose answer was lost, resolved by reading the keys back.",
                            MetricType::counter, number(trips.ambiguous)));
  families.push_back(single("vorn_etcd_joined_changes_total",
                            "Changes that went to etcd joined with others of this server in one "
                            "transaction.",
                            MetricType::counter, number(trips.joinedChanges)));
  families.push_back(single("vorn_shared_pool_watch_restarts_total",
                            "Watches of the pool given up (silent while etcd moved on, broken, "
                            "or behind a store that went back) and made again.",
                            MetricType::counter, number(trips.watchRestarts)));
  families.push_back(single("vorn_shared_pool_store_went_back_total",
                            "Times etcd's revision went back (a restore from an older copy).",
                            MetricType::counter, number(trips.storeWentBack)));
  families.push_back(single("vorn_shared_pool_clock_skew_seconds",
                            "This server's clock minus etcd's, as last measured.",
                            MetricType::gauge, number(trips.clockSkewSeconds)));
  // This flag is read from the pool at this point, apart from the statistics read at the top.
  families.push_back(single("vorn_shared_pool_clock_trusted",
                            "1 while this server's clock agrees with etcd's within the pool's "
                            "tolerance, 0 while it does not (the server then serves no change).",
                            MetricType::gauge, pool.clockTrusted() ? 1 : 0));
  families.push_back(single("vorn_shared_pool_clock_disagreements_total",
                            "Times this server's clock went out of the pool's tolerance.",
                            MetricType::counter, number(trips.clockDisagreements)));
}

}  // namespace

// The loop adds each bucket to the open count before it checks for a bound. So when b = 4k, the
// bucket ending at 2^k µs is counted under that bound, and the next count starts empty. For
// example, buckets 0 to 12 go to the 8 µs bound, and buckets 13 to 16 go to the 16 µs bound.
HistogramValue saveTimeHistogram(const CommitStatistics& statistics) {
  // Bucket b holds the times below 2^(b/4) µs, so the buckets up to 4k hold those
  // below 2^k µs. The times are whole microseconds cut down from a finer clock, so
  // that is also the number of saves that truly took less than 2^k µs.
  std::vector<double> bounds;
  // The vector starts with one open count and gains one per bound. It ends one entry longer than
  // `bounds`, and that last entry holds every time past 2^24 µs.
  std::vector<std::uint64_t> counts(1, 0);
  for (std::size_t b = 0; b < CommitStatistics::timeBuckets; ++b) {
    counts.back() += statistics.commitMicroseconds[b];
    const std::size_t power = b / 4;
    // Buckets 0 to 11 (powers 0 to 2) close no bound, so their times fall into the first count at
    // 8 µs. Bound checks stop after power 24, so every later bucket adds to the final open count.
    if (b % 4 == 0 && power >= firstSaveBoundPower && power <= lastSaveBoundPower) {
      bounds.push_back(static_cast<double>(std::uint64_t{1} << power) / microsecondsPerSecond);
      counts.push_back(0);
    }
  }
  return histogramFromBuckets(
      bounds, counts,
      static_cast<double>(statistics.totalMicroseconds) / microsecondsPerSecond);
}

// The sources are read first, the leases under one hold of the table and then each kind of count
// in its own call. The families are then built in the fixed order that the scrape output keeps.
std::vector<MetricFamily> collectMetrics(const MetricsSources& sources) {
  std::int64_t startTime = 0;
  std::int64_t pool = 0;
  std::size_t inUse = 0;
  // Start time, pool size and lease count are taken together under the same hold, so the pool size
  // and the leases in use are consistent with each other.
  sources.table.read(true, [&](const LeaseList& leases) {
    // The operator may change the pool at any moment, but not while the table is held.
    startTime = sources.data.startTime;
    pool = sources.data.tokenCount;
    inUse = leases.size();
  });
  // Counters, save statistics and the failing state are each fetched by a separate call after the
  // hold. They can therefore reflect changes made between these calls.
  const TableCounters counts = sources.table.counters();
  const CommitStatistics saves = sources.table.statistics();
  const bool savingFails = sources.table.savingFailedSince().has_value();
  const RequestStatistics::Snapshot requests = sources.requests.snapshot();

  const auto number = [](auto n) { return static_cast<double>(n); };
  std::vector<MetricFamily> families;
  families.push_back(single("vorn_start_time_seconds",
                            "When the server started, in seconds since 1970-01-01 00:00 UTC.",
                            MetricType::gauge, number(startTime)));
  families.push_back(single("vorn_pool_tokens", "Tokens in the pool.", MetricType::gauge,
                            number(pool)));
  families.push_back(single("vorn_leases_in_use",
                            "Tokens lent out: the leases in the token table. Above the pool "
                            "size after the pool was made smaller.",
                            MetricType::gauge, number(inUse)));
  families.push_back(single("vorn_grants_total", "Tokens granted.", MetricType::counter,
                            number(counts.grants)));
  // The app_version count comes from the web server's statistics rather than from the table's
  // counters.
  families.push_back(labelled("vorn_grants_refused_total",
                              "Grant requests refused: pool_full (no token free), "
                              "app_version (not the required application version), policy "
                              "(a rule of the seat policy).",
                              MetricType::counter, "reason",
                              {{"pool_full", number(counts.refusedPoolFull)},
                               {"app_version", number(requests.versionRefusals)},
                               {"policy", number(counts.refusedByPolicy)}}));
  // One sample for each rule that refused since the start: no more than the rules of
  // the policies loaded meanwhile.
  std::vector<std::pair<std::string, double>> byRule;
  // There is one pair per rule in the table's map, in the map's iteration order. With no refusals
  // by rule, the family goes out with no sample.
  for (const auto& [rule, refusals] : counts.refusedByRule) byRule.emplace_back(rule, number(refusals));
  families.push_back(labelled("vorn_grants_refused_by_rule_total",
                              "Grant requests refused by the seat policy, by the refusing rule "
                              "as written, with its line.",
                              MetricType::counter, "rule", byRule));
  families.push_back(labelled("vorn_renewals_total",
                              "Renewal requests: matched (a lease was extended), unmatched "
                              "(the renewal named no lease of the table).",
                              MetricType::counter, "result",
                              {{"matched", number(counts.renewalsMatched)},
                               {"unmatched", number(counts.renewalsUnmatched)}}));
  families.push_back(labelled("vorn_leases_ended_total",
                              "Leases ended: returned (by their client), expired (ran out), "
                              "released (by the operator).",
                              MetricType::counter, "reason",
                              {{"returned", number(counts.returns)},
                               {"expired", number(counts.expiries)},
                               {"released", number(counts.releases)}}));
  families.push_back(histogram("vorn_save_duration_seconds",
                               "Time each save of the state took to write and flush "
                               "(journal appends and whole records, failed saves included).",
                               saveTimeHistogram(saves)));
  families.push_back(single("vorn_saved_changes_total",
                            "Changes of the token table the saves covered; per save: divide "
                            "by vorn_save_duration_seconds_count.",
                            MetricType::counter, number(saves.changes)));
  families.push_back(single("vorn_snapshots_total",
                            "Whole records of the state written (the other saves append to "
                            "the journal).",
                            MetricType::counter, number(saves.snapshots)));
  families.push_back(single("vorn_journal_bytes",
                            "Length of the change journal that follows the record.",
                            MetricType::gauge, number(saves.journalBytes)));
  families.push_back(single("vorn_save_failures_total", "Saves of the state that failed.",
                            MetricType::counter, number(saves.failures)));
  families.push_back(single("vorn_last_save_time_seconds",
                            "When the last save that worked ended, in seconds since "
                            "1970-01-01 00:00 UTC; 0 before the first.",
                            MetricType::gauge, number(saves.lastSavedAt)));
  families.push_back(single("vorn_saving_failing",
                            "1 while saving the state fails (since the last save failed), "
                            "0 while it works.",
                            MetricType::gauge, savingFails ? 1 : 0));
  families.push_back(histogram("vorn_request_duration_seconds",
                               "Time from reading the head of an answered request to handing "
                               "its reply to the system.",
                               requestTimeHistogram(requests)));
  families.push_back(single("vorn_open_connections",
                            "Client connections the web server is handling now.",
                            MetricType::gauge, number(requests.openConnections)));
  // A non-null pointer is the only sign that the table is a view of a shared pool. Inside this
  // block `pool` names the pool, not the pool size read above.
  if (const cluster::SharedPool* pool = sources.table.sharedPool()) {
    addSharedPoolFamilies(*pool, families);
  }
  return families;
}

}  // namespace vorn
