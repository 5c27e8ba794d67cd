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

#include <optional>

#include "base/location.h"
#include "base/trace_event/trace_event.h"

namespace base {

class ScopedAllowBaseSyncPrimitivesOutsideBlockingScope {
 public:
  explicit ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const SourceLocation& from_here) {
    if (TRACE_EVENT_CATEGORY_ENABLED("base")) {
      slice_.emplace("base", "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope", from_here);
    }
  }
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope& operator=(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope() = default;

 private:
  std::optional<trace_event::ScopedTraceSlice> slice_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_ALLOW_BASE_SYNC_PRIMITIVES_H_
