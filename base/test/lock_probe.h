// Whether a lock is free, as another thread sees it, for tests of code that
// takes or hands over a Lock.
//
//   AutoLock hold(lock);
//   EXPECT_FALSE(test::TryLockFromAnotherThread(lock));
//
// A thread of its own tries the lock once without waiting and, when it got
// it, releases it again before the call returns; the lock is as it was
// afterwards. The calling thread may hold the lock; it must not wait for
// anything the probing thread would need.
#ifndef BASE_TEST_LOCK_PROBE_H_
#define BASE_TEST_LOCK_PROBE_H_

#include "base/synchronization/lock.h"

namespace base::test {

bool TryLockFromAnotherThread(Lock& lock);

}  // namespace base::test

#endif  // BASE_TEST_LOCK_PROBE_H_
