// Memory for the few large tables that are built all at once, such as those a seat
// policy's load fills for a hundred thousand leases: blocks of a megabyte and more asked
// of the system directly, in large pages where the system gives them on request
// (transparent huge pages on Linux). A table filled in one go then takes a page fault
// for every 2 MiB instead of every 4 KiB, and its lookups miss the address cache less.
// On a virtual machine a page fault may cost tens of microseconds, more than the work
// done on the page. Smaller blocks come from the usual allocator.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace platform {

// Blocks from this size up are asked of the system; smaller ones of operator new.
inline constexpr std::size_t largeBlockBytes = 1024 * 1024;

// A block of at least `bytes` bytes, zero-filled, aligned for any type. Throws
// std::bad_alloc when the system has no room.
void* allocateLargeBlock(std::size_t bytes);
// Gives back a block of allocateLargeBlock(bytes).
void freeLargeBlock(void* block, std::size_t bytes) noexcept;

// A standard allocator that takes large blocks from allocateLargeBlock, for the
// containers of such tables. Stateless: any two are equal.
template <typename T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() noexcept = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (count * sizeof(T) < largeBlockBytes) return std::allocator<T>().allocate(count);
    return static_cast<T*>(allocateLargeBlock(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    if (count * sizeof(T) < largeBlockBytes) {
      std::allocator<T>().deallocate(block, count);
    } else {
      freeLargeBlock(block, count * sizeof(T));
    }
  }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const LargeBlockAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace platform
