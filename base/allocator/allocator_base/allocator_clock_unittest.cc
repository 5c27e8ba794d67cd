#include "base/allocator/allocator_base/allocator_clock.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

TEST(AllocatorClockTest, AdvancesWithTime) {
  const int64_t first = AllocatorTicksNow();
  ::Sleep(30);
  const int64_t second = AllocatorTicksNow();
  EXPECT_GE(second - first, 20000);
  EXPECT_GE(AllocatorTicksNow(), second);
}

TEST(AllocatorClockTest, MillisecondRolloversAreCountedOnce) {
  std::atomic<uint32_t> state{0};
  EXPECT_EQ(internal::RolloverProtectedTicks(state, 5), 5000);
  EXPECT_EQ(internal::RolloverProtectedTicks(state, 0xFF000000u), int64_t{0xFF000000} * 1000);
  // The top byte falls from 0xFF to 0: one rollover.
  EXPECT_EQ(internal::RolloverProtectedTicks(state, 7), ((int64_t{1} << 32) + 7) * 1000);
  // Readings after it, of the same or a later period, count no more.
  EXPECT_EQ(internal::RolloverProtectedTicks(state, 9), ((int64_t{1} << 32) + 9) * 1000);
  EXPECT_EQ(internal::RolloverProtectedTicks(state, 0x80000000u),
            ((int64_t{1} << 32) + 0x80000000) * 1000);
  EXPECT_EQ(state.load() >> 16, 1u);
}

}  // namespace
}  // namespace base::allocator
