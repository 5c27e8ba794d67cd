// WaitableEvent: a Windows event object with manual or automatic reset.
//
//   WaitableEvent done(WaitableEventResetPolicy::kManual,
//                      WaitableEventInitialState::kNotSignaled);
//   ... another thread: done.Signal();
//   done.Wait();
//
// A manual-reset event stays signaled until Reset; an automatic one is reset
// by the one wait that it releases, so each signal releases exactly one
// waiter. Every operation may be called from any thread, and Signal may run
// while other threads wait.
//
// Waits convert the remaining time to whole milliseconds rounded up and
// wait again when the system returns early, until the deadline has passed;
// a wait of zero or less only tests the event. A wait is announced as a
// blocking call for its duration, and a signal and the wake-up it causes are
// joined in traces by a flow; an event marked idle-only (waited on only by a
// thread with nothing else to do) does neither.
//
// An unexpected wait result is reported by a dump without crashing, at most
// once a day. A wait with no deadline on an event whose handle has become
// unusable (the system wait fails) stops the process rather than spinning
// forever, and so does a failed signal: a waiter would otherwise never wake.
// Creating an event that the system cannot make stops the process too.
#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <windows.h>

#include <cstdint>

#include "base/time/tick_time.h"
#include "base/time/time_span.h"
#include "base/win/scoped_handle.h"

namespace base {

enum class WaitableEventResetPolicy {
  kManual = 0,
  kAutomatic = 1,
};

enum class WaitableEventInitialState {
  kSignaled = 0,
  kNotSignaled = 1,
};

class WaitableEvent {
 public:
  WaitableEvent(WaitableEventResetPolicy reset_policy, WaitableEventInitialState initial_state);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  // Marks the event as waited on only by an otherwise idle thread: no flow
  // trace events and no blocking-call scopes. Call right after construction.
  void set_idle_only() { idle_only_ = true; }

  void Signal();
  void Reset();

  // Tests the event without blocking; consumes the signal of an automatic
  // event.
  bool IsSignaled();

  // Waits until the event is signaled.
  void Wait();

  // Waits until the event is signaled (true) or `wait_delta` has passed
  // (false). TimeSpan::Max() waits without a deadline.
  bool TimedWait(TimeSpan wait_delta);

  // The event's handle, owned by the event.
  HANDLE handle() const { return handle_.get(); }

 private:
  // The deadline loop of TimedWait.
  bool TimedWaitImpl(TimeSpan wait_delta);

  win::ScopedHandle handle_;
  bool idle_only_ = false;
};

namespace internal {

// The system calls behind every WaitableEvent; tests replace them to reach
// failure paths and to drive the clock.
struct WaitableEventSystemCalls {
  DWORD (*wait_for_single_object)(HANDLE handle, DWORD milliseconds);
  BOOL (*set_event)(HANDLE handle);
  TickTime (*now)();
};

// Installs `calls` (null restores the system's) and returns the previous
// set.
const WaitableEventSystemCalls* SetWaitableEventSystemCallsForTesting(
    const WaitableEventSystemCalls* calls);

// The milliseconds of one pass of the deadline loop for `remaining` (> 0):
// rounded up, INFINITE for plus infinity or for 2^32 milliseconds and more.
DWORD EventWaitMilliseconds(TimeSpan remaining);

// Reports a wait result other than signaled or timed out by a dump without
// crashing, throttled to once a day.
void ReportInvalidWaitableEventResult(DWORD result);

}  // namespace internal

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
