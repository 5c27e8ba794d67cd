#include "base/allocator/buffer_allocator.h"

#include <cstring>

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

}  // namespace
}  // namespace base::allocator
