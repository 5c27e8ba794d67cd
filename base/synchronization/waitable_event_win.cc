/*
 * Wraps a Win32 event object whose handle sits in handle_ from construction on. Signal, IsSignaled
 * and the timed wait reach the system through one table of function pointers, which a test can
 * swap, while creation and Reset call Windows directly. The timed wait loops over the system wait,
 * working out the time left from the clock until the event fires or the deadline passes.
 * Unexpected wait results go to a throttled dump.
 */
#include <windows.h>

#include <atomic>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constexpr const char kFlowCategory[] = "wakeup.flow,toplevel.flow";

// An unexpected wait result is dumped at most once a day.
constexpr TimeSpan kInvalidResultThrottle = TimeSpan::FromDays(1);

DWORD SystemWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

BOOL SystemSetEvent(HANDLE handle) { return ::SetEvent(handle); }

constexpr internal::WaitableEventSystemCalls kSystemCalls = {
    &SystemWaitForSingleObject, &SystemSetEvent, &TickTime::NowFromTickSource};

std::atomic<const internal::WaitableEventSystemCalls*> g_system_calls{&kSystemCalls};

const internal::WaitableEventSystemCalls& SystemCalls() {
  return *g_system_calls.load(std::memory_order_acquire);
}

}  // namespace

WaitableEvent::WaitableEvent(WaitableEventResetPolicy reset_policy,
                             WaitableEventInitialState initial_state) {
  const HANDLE handle =
      ::CreateEventW(nullptr, reset_policy == WaitableEventResetPolicy::kManual,
                     initial_state == WaitableEventInitialState::kSignaled, nullptr);
  // Checked before another call can overwrite the thread's last error, which PCHECK prints.
  PCHECK(win::ScopedHandle::IsHandleValid(handle)) << "CreateEventW";
  handle_.Set(handle);
}

WaitableEvent::~WaitableEvent() {
  if (!idle_only_ && TRACE_EVENT_CATEGORY_ENABLED(kFlowCategory) && IsSignaled()) {
    TRACE_EVENT_INSTANT_FLOW_END(kFlowCategory, "~WaitableEvent while Signaled",
                                 trace_event::FlowIdForPointer(this));
  }
}

void WaitableEvent::Signal() {
  // The flow event is recorded before the event is set, because a waiter can run as soon as it is.
  if (!idle_only_ && TRACE_EVENT_CATEGORY_ENABLED(kFlowCategory)) {
    TRACE_EVENT_INSTANT_FLOW_BEGIN(kFlowCategory, "WaitableEvent::Signal",
                                   trace_event::FlowIdForPointer(this));
  }
  // SetEvent fails only for a handle that is not a usable event; a lost
  // signal would leave its waiters blocked for good.
  PCHECK(SystemCalls().set_event(handle_.get())) << "SetEvent";
}

void WaitableEvent::Reset() { ::ResetEvent(handle_.get()); }

bool WaitableEvent::IsSignaled() {
  // A zero timeout polls without blocking. On an auto-reset event a successful poll also consumes
  // the signal, so a true answer leaves the event unsignaled.
  const DWORD result = SystemCalls().wait_for_single_object(handle_.get(), 0);
  if (result == WAIT_OBJECT_0) return true;
  if (result != WAIT_TIMEOUT) internal::ReportInvalidWaitableEventResult(result);
  return false;
}

bool WaitableEvent::TimedWaitImpl(TimeSpan wait_delta) {
  const internal::WaitableEventSystemCalls& calls = SystemCalls();
  const bool no_deadline = wait_delta.is_max();
  TickTime end = TickTime::Max();
  TimeSpan remaining = TimeSpan::Max();
  if (!no_deadline) {
    const TickTime now = calls.now();
    // now + (-inf) stops the process when now is +inf; otherwise it is -inf.
    end = now + wait_delta;
    // A zero or negative delta ends here with no system wait, so an auto-reset event keeps its
    // signal.
    if (wait_delta <= TimeSpan()) return false;
    remaining = wait_delta;
  }

  for (;;) {
    const DWORD result =
        calls.wait_for_single_object(handle_.get(), internal::EventWaitMilliseconds(remaining));
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_TIMEOUT && no_deadline) {
      // Saved because the report may change the last error, which the PCHECK below prints.
      const DWORD error = ::GetLastError();
      internal::ReportInvalidWaitableEventResult(result);
      // A failed wait fails again at once: going on would spin forever
      // without ever seeing the event.
      if (result == WAIT_FAILED) {
        ::SetLastError(error);
        PCHECK(false) << "WaitForSingleObject on an event with no deadline";
      }
    }
    const TickTime now = calls.now();
    // A timeout can come slightly early by this clock: with 0.4 ms left the loop waits again, for
    // 1 ms after rounding up.
    if (now >= end) return false;
    remaining = end - now;
  }
}

namespace internal {

const WaitableEventSystemCalls* SetWaitableEventSystemCallsForTesting(
    const WaitableEventSystemCalls* calls) {
  return g_system_calls.exchange(calls ? calls : &kSystemCalls, std::memory_order_acq_rel);
}

DWORD EventWaitMilliseconds(TimeSpan remaining) {
  if (remaining.is_max()) return INFINITE;
  const int64_t milliseconds = remaining.InMillisecondsRoundedUp();
  // At 4294967296 ms, about 49.7 days, the cast would wrap to 0 and turn the wait into a poll.
  if (milliseconds >= (int64_t{1} << 32)) return INFINITE;
  return static_cast<DWORD>(milliseconds);
}

void ReportInvalidWaitableEventResult(DWORD result) {
  // Kept where a crash dump shows them.
  volatile DWORD wait_result = result;
  volatile DWORD last_error = ::GetLastError();
  // The empty asm takes both addresses, so the compiler must have the values in memory before the
  // dump.
  asm volatile("" : : "r"(&wait_result), "r"(&last_error) : "memory");
  DumpWithoutCrashing(
      FIXED_LOCATION("ReportInvalidWaitableEventResult",
                     "..\\..\\base\\synchronization\\waitable_event_win.cc", 37),
      kInvalidResultThrottle);
}

}  // namespace internal

}  // namespace base
