// Blocking-call scopes: a wait on a base primitive announces itself for the
// time it may block.
//
//   ScopedBlockingCallWithBaseSyncPrimitives scope(FROM_HERE, BlockingType::kMayBlock);
//   ... wait ...
//
// A scope lives on the waiting thread's stack for the duration of the wait
// and is used by that thread only; scopes nest and must end in reverse order
// of opening. While it is open, the trace slice
// "ScopedBlockingCallWithBaseSyncPrimitives" (category "base") carries the
// caller's location. The scope also joins the thread's chain of blocking
// scopes (base/threading/scoped_blocking_call_internal.h), which tells the
// thread's blocking observer, if one was installed, when blocking starts and
// ends; waits on base primitives are never themselves monitored for IO jank,
// they only end the monitoring of an enclosing blocking call. No thread of
// the library installs an observer, so in the library the trace slice is the
// only effect.
#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

#include "base/location.h"
#include "base/threading/blocking_type.h"
#include "base/threading/scoped_blocking_call_internal.h"
#include "base/trace_event/trace_event.h"

namespace base {

class ScopedBlockingCallWithBaseSyncPrimitives : public internal::BlockingCallScopeBase {
 public:
  ScopedBlockingCallWithBaseSyncPrimitives(const SourceLocation& location, BlockingType type);
  ScopedBlockingCallWithBaseSyncPrimitives(const ScopedBlockingCallWithBaseSyncPrimitives&) =
      delete;
  ScopedBlockingCallWithBaseSyncPrimitives& operator=(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;
  // Ends the slice, then closes the scope.
  ~ScopedBlockingCallWithBaseSyncPrimitives();

 private:
  trace_event::ScopedTraceSlice slice_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
