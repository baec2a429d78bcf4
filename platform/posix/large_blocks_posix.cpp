// Large blocks on POSIX: anonymous mappings, placed and sized on 2 MiB boundaries and
// marked for transparent huge pages where the system has them (Linux, MADV_HUGEPAGE),
// which it otherwise gives only to mappings that happen to cover a whole aligned 2 MiB.
// The marking is a request: without huge pages the block is an ordinary mapping.
#include "platform/large_blocks.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {
namespace {

constexpr std::size_t hugePageBytes = 2 * 1024 * 1024;

std::size_t roundedUp(std::size_t bytes) { return (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes; }

}  // namespace

void* allocateLargeBlock(std::size_t bytes) {
  const std::size_t size = roundedUp(bytes);
  // A huge page more than needed, so that the block can begin on a boundary; the ends
  // outside it are given back at once.
  const std::size_t mappedSize = size + hugePageBytes;
  void* mapped = ::mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto mappedStart = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (mappedStart + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
  if (start > mappedStart) ::munmap(mapped, start - mappedStart);
  const std::uintptr_t tail = start + size;
  if (mappedStart + mappedSize > tail) ::munmap(reinterpret_cast<void*>(tail), mappedStart + mappedSize - tail);
  void* block = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  ::madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

void freeLargeBlock(void* block, std::size_t bytes) noexcept { ::munmap(block, roundedUp(bytes)); }

}  // namespace platform
