// vorn-microbench: Google Benchmark over the record save, the token operations, the
// status page, the disk's flushes, the usage report and the seat policy's counts. State
// directories go under /tmp (the disk that also holds /var/lib here) and /dev/shm (a
// tmpfs); VORN_BENCH_DISK and VORN_BENCH_TMPFS choose others. Takes Google Benchmark's own options.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/microbench.h"
#include "state/profile.h"

namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::initProfile();
  registerRecordSaveBenchmarks(fromEnvironment("VORN_BENCH_DISK", "/tmp"),
                               fromEnvironment("VORN_BENCH_TMPFS", "/dev/shm"));
  registerStatusPageBenchmarks(fromEnvironment("VORN_BENCH_TMPFS", "/dev/shm"));
  registerFlushBenchmarks(fromEnvironment("VORN_BENCH_DISK", "/tmp"));
  registerUsageReportBenchmarks(fromEnvironment("VORN_BENCH_DISK", "/tmp"));
  registerSeatCountsBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
