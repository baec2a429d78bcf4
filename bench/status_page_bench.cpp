// The cost of building the status page (statusPageHead and buildStatusPage) at several
// table sizes: the request thread holds the token table only while it copies the leases
// and makes the head; the rows are formatted after, with nothing held.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/lease_table.h"
#include "bench/microbench.h"
#include "bench/state_directory.h"
#include "output/status_page.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/lease_list.h"

namespace {

void statusPage(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data("VORN Bench Page", "", *store);
  data.tokenCount = 2000000000;
  const std::vector<vorn::TokenLease> leases =
      bench::benchLeases(static_cast<std::uint32_t>(state.range(0)), platform::currentTime());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = buildStatusPage(statusPageHead(data, leases.size()), leases);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

// The part made while the table is held: what a grant may wait for.
void statusPageWhileHeld(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data("VORN Bench Page", "", *store);
  data.tokenCount = 2000000000;
  const vorn::LeaseList table(
      bench::benchLeases(static_cast<std::uint32_t>(state.range(0)), platform::currentTime()));
  for (auto _ : state) {
    const std::vector<vorn::TokenLease> copy = table.toVector();
    const std::string head = statusPageHead(data, copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(head.data());
  }
}

}  // namespace

void registerStatusPageBenchmarks(const std::string& tmpfsParent) {
  benchmark::RegisterBenchmark("buildStatusPage", statusPage, tmpfsParent)
      ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("statusPageWhileHeld", statusPageWhileHeld, tmpfsParent)
      ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}
