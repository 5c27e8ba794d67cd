#include "base/synchronization/lock.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Whether another thread can take the lock right now (it releases it again).
bool TryFromAnotherThread(Lock& lock) {
  bool acquired = false;
  std::thread([&] {
    if (lock.Try()) {
      acquired = true;
      lock.Release();
    }
  }).join();
  return acquired;
}

TEST(LockTest, TryAcquireAndRelease) {
  Lock lock;
  EXPECT_TRUE(TryFromAnotherThread(lock));
  lock.Acquire();
  EXPECT_FALSE(TryFromAnotherThread(lock));
  lock.Release();
  if (lock.Try()) {
    EXPECT_FALSE(TryFromAnotherThread(lock));
    lock.Release();
  } else {
    ADD_FAILURE() << "a free lock could not be taken";
  }
  EXPECT_TRUE(TryFromAnotherThread(lock));
}

TEST(LockTest, ScopesHoldAndReleaseTheLock) {
  Lock lock;
  {
    AutoLock hold(lock);
    EXPECT_FALSE(TryFromAnotherThread(lock));
    {
      AutoUnlock release(lock);
      EXPECT_TRUE(TryFromAnotherThread(lock));
    }
    EXPECT_FALSE(TryFromAnotherThread(lock));
  }
  EXPECT_TRUE(TryFromAnotherThread(lock));
}

TEST(LockTest, StaticLockNeedsNoInitialiser) {
  static constinit Lock lock;
  AutoLock hold(lock);
  EXPECT_FALSE(TryFromAnotherThread(lock));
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
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kIncrements);
}

}  // namespace
}  // namespace base
