// The cost of one record save, Data::saveState, at several table sizes: on the disk
// (the real case: the file write, its flush to the device, the rename and the flush of
// the directory) and on a tmpfs (where the flushes cost nothing, leaving the text
// build and the file calls). A write of the same bytes alone separates the text build
// from the writing. Also the two token operations that save, grant and renewal, on a
// tmpfs: their whole cost at the data layer apart from the device.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "bench/bench_ids.h"
#include "bench/lease_table.h"
#include "bench/microbench.h"
#include "bench/state_directory.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/grant_text.h"
#include "tokens/reply_encoding.h"
#include "state/token_lease.h"

namespace {

constexpr char benchStoreName[] = "VORN Bench Save";

void saveState(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  Data data(benchStoreName, "");
  data.tokenCount = 2000000000;
  bench::fillLeases(data, static_cast<std::uint32_t>(state.range(0)), platform::currentTime());
  for (auto _ : state) {
    if (!data.saveState()) state.SkipWithError("the record could not be written");
  }
  std::string bytes;
  platform::readRecord(data.storeName, bytes);
  state.counters["record_bytes"] = static_cast<double>(bytes.size());
}

// The same bytes as the record of saveState, written without building them.
void writeRecordOnly(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  Data data(benchStoreName, "");
  bench::fillLeases(data, static_cast<std::uint32_t>(state.range(0)), platform::currentTime());
  data.saveState();
  std::string bytes;
  platform::readRecord(data.storeName, bytes);
  for (auto _ : state) {
    if (!platform::writeRecord(data.storeName, bytes)) state.SkipWithError("write failed");
  }
}

// Grants to identifiers of the table, each replacing one lease, as the load test does.
void grant(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  Data data(benchStoreName, "");
  data.tokenCount = 2000000000;
  const auto size = static_cast<std::uint32_t>(state.range(0));
  bench::fillLeases(data, size, platform::currentTime());
  std::uint32_t next = 0;
  std::string encoded;
  for (auto _ : state) {
    const std::uint32_t i = next++ % size;
    const std::int64_t now = platform::currentTime();
    const TokenLease lease(profile().tokenType(), profile().leaseHours(), data.dateValue,
                           bench::leaseTokenId(i), bench::leaseLogin(i), "127.0.0.1", now,
                           now + 7200, bench::leaseComputer(i), bench::leaseAppVersion);
    if (!data.acquireToken(lease, encoded)) state.SkipWithError("no token");
  }
}

void renew(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  Data data(benchStoreName, "");
  const auto size = static_cast<std::uint32_t>(state.range(0));
  bench::fillLeases(data, size, platform::currentTime());
  const std::vector<std::string> texts = bench::encodedRenewals(data);
  std::size_t next = 0;
  for (auto _ : state) {
    if (!data.renewLease(texts[next++ % size])) state.SkipWithError("lease not found");
  }
}

}  // namespace

void registerRecordSaveBenchmarks(const std::string& diskParent, const std::string& tmpfsParent) {
  const auto sizes = [](benchmark::internal::Benchmark* b) {
    b->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  sizes(benchmark::RegisterBenchmark("saveState/disk", saveState, diskParent));
  sizes(benchmark::RegisterBenchmark("saveState/tmpfs", saveState, tmpfsParent));
  sizes(benchmark::RegisterBenchmark("writeRecord_same_bytes/disk", writeRecordOnly, diskParent));
  sizes(benchmark::RegisterBenchmark("writeRecord_same_bytes/tmpfs", writeRecordOnly, tmpfsParent));
  sizes(benchmark::RegisterBenchmark("acquireToken/tmpfs", grant, tmpfsParent));
  sizes(benchmark::RegisterBenchmark("renewLease/tmpfs", renew, tmpfsParent));
}
