#include "base/allocator/spin_block_lock.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// A contended acquire makes eight more tries separated by 1, 2, 4, 8, 16,
// 16, 16 and 16 pauses, then blocks; a try that succeeds ends the spin.
TEST(SpinBlockLockTest, SpinSchedule) {
  struct Case {
    int succeeding_try;  // 0: none
    bool acquired;
    int tries;
    int pauses;
  };
  const Case kCases[] = {
      {0, false, 8, 79}, {1, true, 1, 0}, {2, true, 2, 1},
      {5, true, 5, 15},  {8, true, 8, 63},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.succeeding_try);
    int tries = 0;
    int pauses = 0;
    const bool acquired = internal::SpinForLock(
        [&] { return ++tries == c.succeeding_try; }, [&] { ++pauses; });
    EXPECT_EQ(acquired, c.acquired);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(pauses, c.pauses);
  }
  EXPECT_EQ(SpinBlockLock::kSpinPauses, 79);
}

TEST(SpinBlockLockTest, ExcludesOtherThreads) {
  SpinBlockLock lock;
  EXPECT_TRUE(lock.TryAcquire());
  EXPECT_FALSE(lock.TryAcquire());
  lock.Release();

  // Unsynchronised increments under the lock from several threads lose
  // nothing.
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        SpinBlockLockScope hold(lock);
        counter = counter + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kIncrements);

  // An unlock scope lets another thread in and takes the lock back.
  SpinBlockLockScope hold(lock);
  {
    SpinBlockUnlockScope unlock(lock);
    std::thread([&] {
      SpinBlockLockScope other(lock);
      counter = -1;
    }).join();
  }
  EXPECT_EQ(counter, -1);
  EXPECT_FALSE(lock.TryAcquire());
}

}  // namespace
}  // namespace base::allocator
