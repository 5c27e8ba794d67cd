#include "base/allocator/spin_block_lock.h"

#include <windows.h>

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

TEST(SpinBlockLockTest, IsExclusive) {
  SpinBlockLock lock;
  ASSERT_TRUE(lock.TryAcquire());
  bool taken_elsewhere = true;
  std::thread([&] { taken_elsewhere = lock.TryAcquire(); }).join();
  EXPECT_FALSE(taken_elsewhere);
  lock.Release();
  std::thread([&] {
    taken_elsewhere = lock.TryAcquire();
    if (taken_elsewhere) lock.Release();
  }).join();
  EXPECT_TRUE(taken_elsewhere);
}

// Threads that contend for the lock (spinning, then blocking) never lose an
// update of the data it guards.
TEST(SpinBlockLockTest, ContendingThreadsLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 50000;
  SpinBlockLock lock;
  int64_t counter = 0;
  HANDLE start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(start, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ::WaitForSingleObject(start, INFINITE);
      for (int i = 0; i < kIncrements; ++i) {
        SpinBlockLockScope hold(lock);
        const int64_t value = counter;
        if (i % 1000 == 0) ::SwitchToThread();
        counter = value + 1;
      }
    });
  }
  ::SetEvent(start);
  for (std::thread& thread : threads) thread.join();
  ::CloseHandle(start);
  EXPECT_EQ(counter, int64_t{kThreads} * kIncrements);
}

// An unlock scope lets another thread in and takes the lock back.
TEST(SpinBlockLockTest, UnlockScopeReleasesAndRetakes) {
  SpinBlockLock lock;
  int owner = 0;
  SpinBlockLockScope hold(lock);
  {
    SpinBlockUnlockScope unlock(lock);
    std::thread([&] {
      SpinBlockLockScope other(lock);
      owner = 1;
    }).join();
  }
  EXPECT_EQ(owner, 1);
  EXPECT_FALSE(lock.TryAcquire());
}

}  // namespace
}  // namespace base::allocator
