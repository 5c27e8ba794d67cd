// The system timer resolution requested while some caller needs precise
// wake-ups.
//
// Every ActivateHighResolutionTimer(true) must be paired with one
// ActivateHighResolutionTimer(false). While at least one activation is
// outstanding the system timer period is 8 milliseconds (timeBeginPeriod);
// the last deactivation ends the request (timeEndPeriod). The count and the
// current period are changed only under a process-wide Lock made on first
// use, so any thread may call this.
#ifndef BASE_TIME_HIGH_RESOLUTION_TIMER_H_
#define BASE_TIME_HIGH_RESOLUTION_TIMER_H_

#include <cstdint>

namespace base {

// Adds one activation (true) or removes one (false), then applies the
// period. Returns true.
bool ActivateHighResolutionTimer(bool activate);

namespace internal {

// The period the high-resolution timer asks for.
inline constexpr uint32_t kHighResolutionTimerPeriodMs = 8;

// The two system calls that set and end a timer period.
struct TimerPeriodCalls {
  uint32_t (*begin_period)(uint32_t milliseconds);
  uint32_t (*end_period)(uint32_t milliseconds);
};

// Replaces the system calls (tests record them) and returns the previous
// ones.
const TimerPeriodCalls* SetTimerPeriodCallsForTesting(const TimerPeriodCalls* calls);

// The period currently requested, 0 for none.
uint32_t GetHighResolutionTimerPeriodForTesting();

}  // namespace internal

}  // namespace base

#endif  // BASE_TIME_HIGH_RESOLUTION_TIMER_H_
