/*
 * Checks the conversion of a time span to a system wait, that a timed wait comes back with the
 * lock held, and a two-way hand-over between threads that share one lock and one condition
 * variable.
 */
#include "base/synchronization/condition_variable.h"

#include <thread>

#include "base/synchronization/lock.h"
#include "base/test/lock_probe.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ConditionVariableTest, WaitMillisecondsTruncate) {
  struct Case {
    TimeSpan span;
    DWORD expected;
  };
  // 4294967295 is itself the value of INFINITE, so 4294967294 is the longest wait that still ends
  // by time-out.
  const Case cases[] = {
      {TimeSpan::FromMicroseconds(999), 0},
      {TimeSpan::FromMicroseconds(1000), 1},
      {TimeSpan::FromMicroseconds(1999), 1},
      {TimeSpan::FromMicroseconds(-5000), 0},
      {TimeSpan::Min(), 0},
      {TimeSpan::Max(), INFINITE},
      {TimeSpan::FromMilliseconds(4294967294), 4294967294u},
      {TimeSpan::FromMilliseconds(4294967295), INFINITE},
      {TimeSpan::FromMilliseconds(4294967296), INFINITE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ConditionVariableWaitMilliseconds(c.span), c.expected)
        << c.span.InMicroseconds();
  }
}

TEST(ConditionVariableTest, ZeroTimedWaitReturnsWithTheLockHeld) {
  Lock lock;
  ConditionVariable cv(&lock);
  AutoLock hold(lock);
  cv.TimedWait(TimeSpan::FromMicroseconds(999));  // 0 ms: returns at once
  cv.TimedWait(TimeSpan::Min());
  EXPECT_FALSE(test::TryLockFromAnotherThread(lock));
}

// One condition variable serves both directions. If the worker locks late it finds ready already
// true and skips its wait, so the early signal is not missed.
TEST(ConditionVariableTest, SignalHandsOverAPredicate) {
  Lock lock;
  ConditionVariable cv(&lock);
  bool ready = false;
  bool acknowledged = false;
  std::thread worker([&] {
    AutoLock hold(lock);
    while (!ready) cv.Wait();
    acknowledged = true;
    cv.Signal();
  });
  {
    AutoLock hold(lock);
    ready = true;
    // The worker cannot go on yet: the lock becomes free when the wait below releases it.
    cv.Signal();
    while (!acknowledged) cv.Wait();
  }
  worker.join();
  EXPECT_TRUE(acknowledged);
}

}  // namespace
}  // namespace base
