// ConditionVariable: a Windows condition variable over a Lock.
//
//   AutoLock hold(lock_);
//   while (!ready_) ready_cv_.Wait();   // lock_ is released while waiting
//
// Waits are called with the lock held; the system releases it for the time
// of the wait and takes it again before returning. One timed wait is one
// system wait: a time-out and a spurious wake-up both return, and the
// caller re-checks its predicate under the lock. The time is truncated to
// whole milliseconds (999 microseconds waits 0, that is, not at all). There
// is no broadcast: Signal wakes one waiter. Each wait is announced as a
// blocking call.
//
// The lock must outlive the condition variable. Signal may be called from
// any thread, with or without the lock held.
#ifndef BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
#define BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_

#include <windows.h>

#include "base/allocator/guarded_ptr.h"
#include "base/synchronization/lock.h"
#include "base/time/time_span.h"

namespace base {

class ConditionVariable {
 public:
  explicit ConditionVariable(Lock* user_lock);
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  ~ConditionVariable() = default;

  // Waits until signaled (or woken spuriously).
  void Wait();
  // Waits until signaled, woken spuriously or `max_time` has passed.
  void TimedWait(TimeSpan max_time);

  // Wakes one waiter.
  void Signal();

 private:
  CONDITION_VARIABLE condition_variable_ = CONDITION_VARIABLE_INIT;
  GuardedPtr<SRWLOCK> user_lock_;
  bool announce_waits_ = true;
};

namespace internal {

// The milliseconds of one condition-variable wait: truncated toward zero,
// negative values 0, values above 4294967295 (and plus infinity) INFINITE.
DWORD ConditionVariableWaitMilliseconds(TimeSpan max_time);

}  // namespace internal

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
