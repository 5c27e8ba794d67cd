/*
 * Sends waits with time left to the deadline loop, wrapped in a blocking-call announcement and
 * followed by a trace event unless the event is idle-only. Waits of zero or less just test the
 * event.
 */
#include "base/synchronization/waitable_event.h"

#include <optional>

#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constexpr const char kFlowCategory[] = "wakeup.flow,toplevel.flow";

}  // namespace

void WaitableEvent::Wait() { TimedWait(TimeSpan::Max()); }

bool WaitableEvent::TimedWait(TimeSpan wait_delta) {
  // On an automatic event this test also consumes the signal.
  if (wait_delta <= TimeSpan()) return IsSignaled();

  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking_scope;
  if (!idle_only_) {
    blocking_scope.emplace(
        FIXED_LOCATION("TimedWait", "..\\..\\base\\synchronization\\waitable_event.cc", 64),
        BlockingType::kMayBlock);
  }
  const bool signaled = TimedWaitImpl(wait_delta);
  // A time-out has no signal to link to, so it ends no flow.
  if (signaled && !idle_only_ && TRACE_EVENT_CATEGORY_ENABLED(kFlowCategory)) {
    TRACE_EVENT_INSTANT_FLOW_END(kFlowCategory, "WaitableEvent::Wait Complete",
                                 trace_event::FlowIdForPointer(this));
  }
  return signaled;
}

}  // namespace base
