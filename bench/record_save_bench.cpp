// The cost of one record save, Data::saveState, at several table sizes: on the disk
// (the real case: the file write, its flush to the device, the rename and the flush of
// the directory) and on a tmpfs (where the flushes cost nothing, leaving the text
// build and the file calls). A write of the same bytes alone separates the text build
// from the writing. Also the two token operations that save, grant and renewal, on a
// tmpfs: their whole cost at the data layer apart from the device.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>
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
#include "tokens/token_table.h"

namespace {

constexpr char benchStoreName[] = "VORN Bench Save";

// A state of `size` leases in a fresh state directory under `parent`.
struct BenchState {
  BenchState(const std::string& parent, std::uint32_t size)
      : directory(parent), leases(bench::benchLeases(size, platform::currentTime())) {
    data.tokenCount = 2000000000;
  }
  bench::StateDirectory directory;
  std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data{benchStoreName, "", *store};
  std::vector<vorn::TokenLease> leases;
};

void saveState(benchmark::State& state, const std::string& parent) {
  BenchState bench(parent, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    if (!bench.data.saveState(bench.leases)) state.SkipWithError("the record could not be written");
  }
  std::string bytes;
  bench.store->read(bench.data.storeName, platform::RecordKind::state, bytes);
  state.counters["record_bytes"] = static_cast<double>(bytes.size());
}

// The same bytes as the record of saveState, written without building them.
void writeRecordOnly(benchmark::State& state, const std::string& parent) {
  BenchState bench(parent, static_cast<std::uint32_t>(state.range(0)));
  bench.data.saveState(bench.leases);
  std::string bytes;
  platform::RecordStore& store = *bench.store;
  const std::string& name = bench.data.storeName;
  store.read(name, platform::RecordKind::state, bytes);
  for (auto _ : state) {
    if (!store.write(name, platform::RecordKind::state, bytes) ||
        !store.flush(name, platform::RecordKind::state)) {
      state.SkipWithError("write failed");
    }
  }
}

// Grants to identifiers of the table, each replacing one lease, as the load test does.
void grant(benchmark::State& state, const std::string& parent) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  BenchState bench(parent, size);
  vorn::TokenTable table(bench.data, bench.leases);
  std::uint32_t next = 0;
  std::string encoded;
  for (auto _ : state) {
    const std::uint32_t i = next++ % size;
    const std::int64_t now = platform::currentTime();
    const vorn::TokenLease lease(vorn::profile().tokenType(), vorn::profile().leaseHours(), bench.data.dateValue,
                           bench::leaseTokenId(i), bench::leaseLogin(i), "127.0.0.1", now,
                           now + 7200, bench::leaseComputer(i), bench::leaseAppVersion);
    if (!table.acquireToken(lease, encoded)) state.SkipWithError("no token");
  }
}

void renew(benchmark::State& state, const std::string& parent) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  BenchState bench(parent, size);
  vorn::TokenTable table(bench.data, bench.leases);
  const std::vector<std::string> texts =
      bench::encodedRenewals(bench.leases, table.serverIdentifier());
  std::size_t next = 0;
  for (auto _ : state) {
    if (!table.renewLease(texts[next++ % size])) state.SkipWithError("lease not found");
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
