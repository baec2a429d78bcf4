// What a durable write costs on the disk that holds the state directory, apart from
// anything VORN does: the floor (one byte rewritten in place and flushed), the record
// store's own sequence of calls, and the same without the directory's flush, so that
// the cost of each flush shows. These are measurements of the disk and file system,
// for reading the record-save figures; the record store itself is in platform/.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "bench/microbench.h"
#include "bench/state_directory.h"

namespace {

// The same size as the record of 1,000 leases.
const std::string recordBytes(69000, 'x');

bool writeAll(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void flushFloor(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  const std::string path = directory.path() + "/floor";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || !writeAll(fd, recordBytes) || ::fsync(fd) != 0) state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (::pwrite(fd, "y", 1, 0) != 1 || ::fdatasync(fd) != 0) state.SkipWithError("flush failed");
  }
  ::close(fd);
}

// New file, its flush, the rename, the directory's flush: the record store's order.
void twoFlushes(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  const std::string path = directory.path() + "/record";
  const std::string temporary = path + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && writeAll(fd, recordBytes) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const int dir = ::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0 || dir < 0 || ::fsync(dir) != 0) {
      state.SkipWithError("write failed");
    }
    if (dir >= 0) ::close(dir);
  }
}

// New file, the rename, then one flush of the renamed file: how much of the record
// store's cost is the directory's flush. Only a comparison: the store keeps that
// flush, because without it no file system promises that the rename itself survives
// a crash.
void oneFlushAfterRename(benchmark::State& state, const std::string& parent) {
  bench::StateDirectory directory(parent);
  const std::string path = directory.path() + "/record";
  const std::string temporary = path + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && writeAll(fd, recordBytes) &&
                    ::rename(temporary.c_str(), path.c_str()) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) state.SkipWithError("write failed");
  }
}

}  // namespace

void registerFlushBenchmarks(const std::string& diskParent) {
  benchmark::RegisterBenchmark("disk/flush_floor_1_byte_in_place", flushFloor, diskParent)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("disk/new_file_fsync_rename_fsync_dir", twoFlushes, diskParent)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("disk/new_file_rename_fsync_once", oneFlushAfterRename, diskParent)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
}
