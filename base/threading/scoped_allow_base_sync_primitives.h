// ScopedAllowBaseSyncPrimitivesOutsideBlockingScope: marks code that waits
// on the library's synchronization primitives outside a blocking-call scope
// (a wait that must not be reported as blocking, such as waiting for posts
// in progress to finish).
//
//   ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
//   event.Wait();
//
// While the scope lives, the trace slice
// "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope" (category "base") is
// open with `from_here` as its source location. It checks nothing and
// changes no other state. A stack object of the calling thread.
#ifndef BASE_THREADING_SCOPED_ALLOW_BASE_SYNC_PRIMITIVES_H_
#define BASE_THREADING_SCOPED_ALLOW_BASE_SYNC_PRIMITIVES_H_

#include "base/location.h"
#include "base/trace_event/trace_event.h"

namespace base {

class ScopedAllowBaseSyncPrimitivesOutsideBlockingScope {
 public:
  explicit ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const SourceLocation& from_here)
      : slice_(TRACE_CATEGORY("base"), "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope",
               [&](trace_event::EventContext& context) {
                 context.SetSourceLocation(from_here);
               }) {}
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope& operator=(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope() = default;

 private:
  trace_event::ScopedTraceSlice slice_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_ALLOW_BASE_SYNC_PRIMITIVES_H_
