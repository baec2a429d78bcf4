// Large blocks through the allocator as a table uses them: blocks on either side of
// the size that goes to the system, grown past it with their contents kept, written to
// their last byte, and given back with the size they were taken with.
#include "platform/large_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

TEST(LargeBlocks, VectorsKeepTheirContentsAcrossTheLargeBlockSize) {
  const std::size_t counts[] = {1, largeBlockBytes / sizeof(std::uint64_t) - 1,
                                largeBlockBytes / sizeof(std::uint64_t), 3 * largeBlockBytes / sizeof(std::uint64_t) + 7};
  for (const std::size_t count : counts) {
    SCOPED_TRACE(count);
    std::vector<std::uint64_t, LargeBlockAllocator<std::uint64_t>> values;
    for (std::uint64_t i = 0; i < count; ++i) values.push_back(i * 2654435761u);
    for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(values[i], i * 2654435761u);
    values.resize(count * 2, 7);
    EXPECT_EQ(values.back(), 7u);
    EXPECT_EQ(values[count - 1], (count - 1) * 2654435761u);
  }
}

TEST(LargeBlocks, ABlockIsZeroedAlignedAndWritableToItsEnd) {
  for (const std::size_t bytes : {largeBlockBytes, largeBlockBytes + 1, 5 * largeBlockBytes + 4095}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<unsigned char*>(allocateLargeBlock(bytes));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[bytes - 1], 0);
    block[0] = 1;
    block[bytes - 1] = 1;
    freeLargeBlock(block, bytes);
  }
}

}  // namespace
}  // namespace platform
