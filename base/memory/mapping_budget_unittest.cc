/*
 * Checks rounding, refusal, overflow and races on budgets local to each test, whose totals start
 * at zero. The process-wide budget is only read for its limit, so these tests leave no reservation
 * behind in it.
 */
#include "base/memory/mapping_budget.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

constexpr uint64_t kUnit = kMappingReservationUnit;
// The largest total the limit lets the 64 KiB units reach.
constexpr uint64_t kFullTotal = kMappingBudgetLimit & ~(kUnit - 1);

TEST(MappingBudgetTest, SizesCountInWholeUnits) {
  MappingBudget budget(kMappingBudgetLimit);
  const struct {
    uint64_t size;
    uint64_t counted;
  } kCases[] = {
      {1, kUnit}, {kUnit - 1, kUnit}, {kUnit, kUnit}, {kUnit + 1, 2 * kUnit}, {0, 0},
  };
  for (const auto& test : kCases) {
    ASSERT_TRUE(budget.Acquire(test.size));
    EXPECT_EQ(budget.total(), test.counted) << test.size;
    budget.Release(test.size);
    EXPECT_EQ(budget.total(), 0u);
  }
}

TEST(MappingBudgetTest, RefusesPastTheLimitAndTakesBackReleases) {
  MappingBudget budget(kMappingBudgetLimit);
  ASSERT_EQ(kFullTotal, 0x7FFFF0000u);
  // Both sizes are whole units and add up to kFullTotal. The 0xFFFF bytes left below the limit
  // cannot hold another unit, so even one byte is refused next.
  ASSERT_TRUE(budget.Acquire(kFullTotal - kUnit));
  ASSERT_TRUE(budget.Acquire(kUnit));
  EXPECT_EQ(budget.total(), kFullTotal);
  EXPECT_FALSE(budget.Acquire(1));
  EXPECT_EQ(budget.total(), kFullTotal);  // a refusal changes nothing
  // One byte rounds up to a whole unit, so this frees 0x10000 bytes and a full unit fits again.
  budget.Release(1);
  EXPECT_TRUE(budget.Acquire(kUnit));
  EXPECT_FALSE(budget.Acquire(1));

  // Sizes that overflow in the rounding or in the sum are refused too.
  MappingBudget empty(kMappingBudgetLimit);
  EXPECT_FALSE(empty.Acquire(UINT64_MAX));
  // Adding 0xFFFF gives UINT64_MAX - 1, so the rounding succeeds with 0xFFFFFFFFFFFF0000 and the
  // comparison with the limit is what refuses it.
  EXPECT_FALSE(empty.Acquire(UINT64_MAX - kUnit));
  EXPECT_FALSE(empty.Acquire(kMappingBudgetLimit + 1));
  EXPECT_EQ(empty.total(), 0u);
}

TEST(MappingBudgetDeathTest, ReleaseThatOverflowsStops) {
  MappingBudget budget(kMappingBudgetLimit);
  EXPECT_DEATH(budget.Release(UINT64_MAX), "Check failed: rounded");
}

TEST(MappingBudgetTest, ConcurrentAcquisitionsNeverPassTheLimit) {
  constexpr int kThreads = 4;
  constexpr int kTriesPerThread = 500;
  constexpr uint64_t kUnitsAllowed = 1000;
  MappingBudget budget(kUnitsAllowed * kUnit);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  // Four threads make 2000 tries for 1000 units. Nothing is released, so a try fails only once the
  // total is full, and exactly 1000 must succeed.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTriesPerThread; ++i) {
        if (budget.Acquire(kUnit)) granted.fetch_add(1);
      }
    });
  }
  // The counts are final only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), static_cast<int>(kUnitsAllowed));
  EXPECT_EQ(budget.total(), kUnitsAllowed * kUnit);
}

TEST(MappingBudgetTest, ProcessBudgetHasTheFullLimit) {
  EXPECT_EQ(ProcessMappingBudget().limit(), kMappingBudgetLimit);
}

}  // namespace
}  // namespace base
