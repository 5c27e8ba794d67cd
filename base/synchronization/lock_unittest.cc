/*
 * Checks the lock and its two scope helpers by probing from another thread whether the lock is
 * free, then has several threads contend for it around a shared counter.
 */
#include "base/synchronization/lock.h"

#include <thread>
#include <vector>

#include "base/test/lock_probe.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::TryLockFromAnotherThread;

TEST(LockTest, TryAcquireAndRelease) {
  Lock lock;
  EXPECT_TRUE(TryLockFromAnotherThread(lock));
  lock.Acquire();
  EXPECT_FALSE(TryLockFromAnotherThread(lock));
  lock.Release();
  // A plain branch lets the thread-safety analysis see the lock as held just where Try returned
  // true.
  if (lock.Try()) {
    EXPECT_FALSE(TryLockFromAnotherThread(lock));
    lock.Release();
  } else {
    ADD_FAILURE() << "a free lock could not be taken";
  }
  EXPECT_TRUE(TryLockFromAnotherThread(lock));
}

TEST(LockTest, ScopesHoldAndReleaseTheLock) {
  Lock lock;
  {
    AutoLock hold(lock);
    EXPECT_FALSE(TryLockFromAnotherThread(lock));
    {
      AutoUnlock release(lock);
      EXPECT_TRUE(TryLockFromAnotherThread(lock));
    }
    // The inner scope has ended, so AutoUnlock must have taken the lock again.
    EXPECT_FALSE(TryLockFromAnotherThread(lock));
  }
  EXPECT_TRUE(TryLockFromAnotherThread(lock));
}

TEST(LockTest, StaticLockNeedsNoInitialiser) {
  // constinit makes the build fail if the lock ever needs run-time initialisation.
  static constinit Lock lock;
  AutoLock hold(lock);
  EXPECT_FALSE(TryLockFromAnotherThread(lock));
}

TEST(LockTest, ContendedIncrementsAreNotLost) {
  Lock lock;
  int counter = 0;
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        AutoLock hold(lock);
        // A read and a write apart: lost updates show when two threads get in.
        const int value = counter;
        counter = value + 1;
      }
    });
  }
  // After the joins no thread can touch counter, so it is read without the lock; 4 * 20000 gives
  // 80000.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kIncrements);
}

}  // namespace
}  // namespace base
