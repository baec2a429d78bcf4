// Large blocks on Windows: committed virtual memory of their own. Large pages there need
// a privilege that a service account seldom has, so the blocks have ordinary pages; they
// still stay out of the heap, which keeps the heap from growing for a table that is
// built once.
#include "platform/large_blocks.h"

#include "platform/win32/win32_handles.h"

namespace platform {

void* allocateLargeBlock(std::size_t bytes) {
  void* block = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void freeLargeBlock(void* block, std::size_t) noexcept { VirtualFree(block, 0, MEM_RELEASE); }

}  // namespace platform
