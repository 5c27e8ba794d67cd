/*
 * Waits on and signals a system condition variable tied to the raw word of the caller's lock. Both
 * waits share one path: the untimed one passes the largest span, which converts to INFINITE.
 */
#include "base/synchronization/condition_variable.h"

#include <optional>

#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

// Takes the address of the lock word, so user_lock must not be null.
ConditionVariable::ConditionVariable(Lock* user_lock) : user_lock_(user_lock->native_handle()) {
  ::InitializeConditionVariable(&condition_variable_);
}

void ConditionVariable::Wait() { TimedWait(TimeSpan::Max()); }

void ConditionVariable::TimedWait(TimeSpan max_time) {
  // Declared outside the if so that the announcement lasts through the sleep below.
  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking_scope;
  if (announce_waits_) {
    blocking_scope.emplace(
        FIXED_LOCATION("TimedWait", "..\\..\\base\\synchronization\\condition_variable_win.cc", 39),
        BlockingType::kMayBlock);
  }
  // A time-out or failure is not distinguished from a wake-up: the caller
  // re-checks its predicate.
  ::SleepConditionVariableSRW(&condition_variable_, user_lock_.get(),
                              internal::ConditionVariableWaitMilliseconds(max_time), 0);
}

void ConditionVariable::Signal() { ::WakeConditionVariable(&condition_variable_); }

namespace internal {

DWORD ConditionVariableWaitMilliseconds(TimeSpan max_time) {
  const int64_t milliseconds = max_time.InMilliseconds();
  if (milliseconds < 0) return 0;
  // Exactly 4294967295 passes this test, but the cast then yields INFINITE anyway.
  if (milliseconds > int64_t{4294967295}) return INFINITE;
  return static_cast<DWORD>(milliseconds);
}

}  // namespace internal

}  // namespace base
