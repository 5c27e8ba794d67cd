/*
 * Requests a shorter system timer period while the activation count is not zero.
 * ActivateHighResolutionTimer changes the count and applies the period under one lock, so the
 * system calls come in the order of the count changes. Those calls go through a replaceable table.
 */
#include "base/time/high_resolution_timer.h"

#include <windows.h>

#include <mmsystem.h>

#include <atomic>

#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

namespace {

uint32_t SystemBeginPeriod(uint32_t milliseconds) { return ::timeBeginPeriod(milliseconds); }
uint32_t SystemEndPeriod(uint32_t milliseconds) { return ::timeEndPeriod(milliseconds); }

constexpr internal::TimerPeriodCalls kSystemTimerPeriodCalls = {&SystemBeginPeriod,
                                                                &SystemEndPeriod};

std::atomic<const internal::TimerPeriodCalls*> g_timer_period_calls{&kSystemTimerPeriodCalls};

struct TimerResolutionState {
  Lock lock;
  int32_t activation_count GUARDED_BY(lock) = 0;
  // The period in effect, 0 when none is requested.
  uint32_t current_period GUARDED_BY(lock) = 0;
};

// Never deleted, so the lock stays usable for threads still running while the process exits.
TimerResolutionState& GetState() {
  static TimerResolutionState* const state = new TimerResolutionState();
  return *state;
}

void ApplyHighResolutionTimerPeriod(TimerResolutionState& state)
    EXCLUSIVE_LOCKS_REQUIRED(state.lock) {
  const uint32_t wanted =
      state.activation_count != 0 ? internal::kHighResolutionTimerPeriodMs : 0;
  // Only a change between zero and nonzero gets past here: counts 1, 2, 1, 0 make one begin call
  // and one end call.
  if (wanted == state.current_period) return;
  const internal::TimerPeriodCalls* calls = g_timer_period_calls.load();
  // timeEndPeriod must be given the value passed to timeBeginPeriod, hence the stored period.
  if (state.current_period != 0) calls->end_period(state.current_period);
  state.current_period = wanted;
  if (state.activation_count != 0) calls->begin_period(wanted);
}

}  // namespace

bool ActivateHighResolutionTimer(bool activate) {
  TimerResolutionState& state = GetState();
  AutoLock hold(state.lock);
  state.activation_count += activate ? 1 : -1;
  ApplyHighResolutionTimerPeriod(state);
  return true;
}

namespace internal {

// Does not take the state's lock. Swap while no activation is outstanding, or a period begun
// through one table is ended through the other.
const TimerPeriodCalls* SetTimerPeriodCallsForTesting(const TimerPeriodCalls* calls) {
  return g_timer_period_calls.exchange(calls);
}

uint32_t GetHighResolutionTimerPeriodForTesting() {
  TimerResolutionState& state = GetState();
  AutoLock hold(state.lock);
  return state.current_period;
}

}  // namespace internal

}  // namespace base
