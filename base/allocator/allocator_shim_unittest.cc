#include "base/allocator/allocator_shim.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "base/process/memory.h"

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// A size no heap can serve (but whose request does not overflow).
constexpr size_t kHugeSize = size_t{1} << 62;

bool EndedForOutOfMemory(int exit_status) {
  return static_cast<DWORD>(exit_status) == base::kOutOfMemoryExceptionCode;
}

TEST(AllocatorShimTest, ZeroSizedRequestsGetDistinctBlocks) {
  void* a = ShimMalloc(0);
  void* b = ShimMalloc(0);
  void* c = ShimCalloc(0, 16);
  void* d = ShimRealloc(nullptr, 0);
  void* e = ShimNewNoThrow(0, std::nothrow);
  ASSERT_TRUE(a && b && c && d && e);
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  EXPECT_NE(a, e);
  for (void* block : {a, b, c, d, e}) ShimFree(block);
  ShimFree(nullptr);
}

TEST(AllocatorShimTest, CallocZeroesAndReallocKeepsTheBytes) {
  auto* zeroed = static_cast<unsigned char*>(ShimCalloc(100, 3));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  std::memset(zeroed, 0x5A, 300);

  auto* grown = static_cast<unsigned char*>(ShimRealloc(zeroed, 100000));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(grown[i], 0x5A) << i;
  auto* shrunk = static_cast<unsigned char*>(ShimRealloc(grown, 10));
  ASSERT_NE(shrunk, nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(shrunk[i], 0x5A) << i;

  EXPECT_EQ(ShimRealloc(shrunk, 0), nullptr);  // freed
}

TEST(AllocatorShimTest, NonThrowingNewReturnsNullWhenTheMemoryIsNotThere) {
  EXPECT_EQ(ShimNewNoThrow(kHugeSize, std::nothrow), nullptr);
  void* block = ShimNewNoThrow(64, std::nothrow);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 64);
  ShimFree(block);
}

TEST(AllocatorShimDeathTest, FailedAllocationsEndTheProcessAsOutOfMemory) {
  EXPECT_EXIT(ShimMalloc(kHugeSize), EndedForOutOfMemory, "");
  EXPECT_EXIT(ShimCalloc(size_t{1} << 31, size_t{1} << 31), EndedForOutOfMemory, "");
  EXPECT_EXIT(
      {
        void* block = ShimMalloc(16);
        ShimRealloc(block, kHugeSize);
      },
      EndedForOutOfMemory, "");
}

TEST(AllocatorShimDeathTest, CallocWhoseSizeOverflowsStopsTheProcess) {
  EXPECT_EXIT(ShimCalloc(SIZE_MAX / 2, 3),
              [](int status) {
                return status != 0 && !EndedForOutOfMemory(status);
              },
              "");
}

}  // namespace
}  // namespace base::allocator
