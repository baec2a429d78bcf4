// The usage report over a year of a large site: a made-up usage log of 10,000 seats at
// two jobs a seat each working day (about 10 million lines in files of 64 MiB, as the
// server rotates them) is written once under the disk folder, then reported on whole,
// per day and by login, as `vornctl report` does. The figure to read is lines per
// second (items_per_second). Beside it, the reader of one line alone, and the running
// totals of a page of the server (report/usage_totals.h): their start from the files
// on disk, which reads only the last files, and one view of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/microbench.h"
#include "bench/state_directory.h"
#include "report/usage_line.h"
#include "report/usage_report.h"
#include "report/usage_totals.h"
#include "tools/vornctl/usage_log_generator.h"

namespace {

using namespace vorn::report;

constexpr char logName[] = "vorn_token_server";

struct YearLog {
  explicit YearLog(const std::string& parent) : directory(parent) {}
  bench::StateDirectory directory;
  vornctl::SimulatedSite site;
  vornctl::SimulatedLog log;
};

// Written when first needed, removed when the program ends.
const YearLog& yearLog(const std::string& parent) {
  static std::unique_ptr<YearLog> year;
  if (!year) {
    year = std::make_unique<YearLog>(parent);
    year->site.seats = 10000;
    year->site.pool = 4000;
    year->site.days = 364;
    year->site.jobsPerSeat = 2;
    year->site.fileBytes = std::uint64_t{64} << 20;
    if (!vornctl::writeSimulatedUsageLog(year->site, year->directory.path(), logName, year->log)) {
      throw std::runtime_error("cannot write the usage log under " + parent);
    }
  }
  return *year;
}

void reportYear(benchmark::State& state, const std::string& parent) {
  const YearLog& year = yearLog(parent);
  ReportRequest request;
  request.since = year.site.firstDay;
  request.until = year.site.firstDay + year.site.days * 86400;
  request.utc = true;
  request.by = ReportBy::login;
  std::int64_t peak = 0;
  for (auto _ : state) {
    UsageReport report;
    std::string error;
    if (!buildUsageReport(year.directory.path(), logName, request, report, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    peak = report.peak;
    benchmark::DoNotOptimize(report.byKey.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(year.log.lines));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(year.log.bytes));
  state.counters["lines"] = static_cast<double>(year.log.lines);
  state.counters["files"] = static_cast<double>(year.log.paths.size());
  state.counters["peak"] = static_cast<double>(peak);
}

void readLines(benchmark::State& state) {
  const std::string lines[] = {
      "{\"time\":\"2026-12-14T08:30:00Z\",\"event\":\"grant\",\"token\":\"9E3779B1\","
      "\"login\":\"user01234\",\"computer\":\"PC-01234\",\"appVersion\":\"7.1\","
      "\"ip\":\"10.20.4.210\",\"granted\":\"2026-12-14T08:30:00Z\"}",
      "{\"time\":\"2026-12-14T10:12:41Z\",\"event\":\"end\",\"how\":\"returned\","
      "\"token\":\"9E3779B1\",\"login\":\"user01234\",\"computer\":\"PC-01234\","
      "\"appVersion\":\"7.1\",\"ip\":\"10.20.4.210\",\"granted\":\"2026-12-14T08:30:00Z\"}",
  };
  UsageLine line;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& text : lines) {
      benchmark::DoNotOptimize(readUsageLine(text, line));
      bytes += text.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void loadTotals(benchmark::State& state, const std::string& parent) {
  const YearLog& year = yearLog(parent);
  std::int64_t peak = 0;  // of the last 30 days, a check that they were counted
  for (auto _ : state) {
    UsageTotals totals(true);
    std::string error;
    if (!totals.load({year.directory.path(), logName, ""}, year.log.lastTime, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (const SpanFigures& day : totals.overview(year.log.lastTime).days) {
      peak = std::max(peak, day.peak);
    }
  }
  state.counters["peak"] = static_cast<double>(peak);
}

void viewTotals(benchmark::State& state, const std::string& parent) {
  const YearLog& year = yearLog(parent);
  UsageTotals totals(true);
  std::string error;
  if (!totals.load({year.directory.path(), logName, ""}, year.log.lastTime, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const UsageOverview overview = totals.overview(year.log.lastTime + 1800);
    benchmark::DoNotOptimize(overview.days.data());
  }
}

}  // namespace

void registerUsageReportBenchmarks(const std::string& diskParent) {
  benchmark::RegisterBenchmark("readUsageLine", readLines);
  benchmark::RegisterBenchmark("usageReport/year_10000_seats", reportYear, diskParent)
      ->Unit(benchmark::kSecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("usageTotals/load_year_10000_seats", loadTotals, diskParent)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("usageTotals/overview", viewTotals, diskParent)
      ->Unit(benchmark::kMicrosecond);
}
