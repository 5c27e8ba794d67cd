#include "base/allocator/buffer_allocator.h"

#include <cstring>

#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_shim.h"
#include "base/allocator/reservation_offset_table.h"
#include "base/allocator/slot_span.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

TEST(BufferAllocatorTest, ServesWritableDistinctBlocksAndTakesThemBack) {
  void* empty = AllocBufferMemory(0);
  void* other_empty = AllocBufferMemory(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty, other_empty);

  void* block = AllocBufferMemory(100000);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xA5, 100000);
  EXPECT_EQ(static_cast<unsigned char*>(block)[99999], 0xA5);

  FreeBufferMemory(block);
  FreeBufferMemory(other_empty);
  FreeBufferMemory(empty);
  FreeBufferMemory(nullptr);  // does nothing
  EXPECT_EQ(&GetBufferAllocator(), &GetBufferAllocator());
}

// Buffers come from the malloc root's paths and go back to the root that
// owns their super page: an empty request is the smallest slot, a buffer
// above the largest bucket a direct mapping whose reservation goes back.
TEST(BufferAllocatorTest, BuffersComeFromTheMallocRootAndGoBackToIt) {
  AllocatorRoot* const root = GetMallocRoot();
  void* empty = AllocBufferMemory(0);
  EXPECT_EQ(AllocatorRoot::GetUsableSize(empty), 16u);
  const uintptr_t address = reinterpret_cast<uintptr_t>(empty);
  EXPECT_EQ(ExtentOf(SuperPageOf(address))->root, root);

  void* large = AllocBufferMemory(size_t{2} << 20);
  const uintptr_t large_address = reinterpret_cast<uintptr_t>(large);
  EXPECT_EQ(ExtentOf(SuperPageOf(large_address))->root, root);
  EXPECT_NE(ReservationOffsetEntry(large_address), kOffsetTagNormalBuckets);
  FreeBufferMemory(large);
  EXPECT_EQ(ReservationOffsetEntry(large_address), kOffsetTagNotInUse);

  FreeBufferMemory(empty);
}

}  // namespace
}  // namespace base::allocator
