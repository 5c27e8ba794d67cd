#include "base/allocator/spin_block_lock.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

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

}  // namespace
}  // namespace base::allocator
