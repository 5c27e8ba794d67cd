// Blocking-call scopes: a wait on a base primitive announces itself for the
// time it may block.
//
//   ScopedBlockingCallWithBaseSyncPrimitives scope(FROM_HERE, BlockingType::kMayBlock);
//   ... wait ...
//
// A scope lives on the waiting thread's stack for the duration of the wait
// and is used by that thread only. No blocking observer or jank monitor is
// attached to any thread, so opening and closing a scope has no visible
// effect beyond its trace slice.
#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

#include "base/location.h"

namespace base {

enum class BlockingType {
  kMayBlock = 0,
  kWillBlock = 1,
};

class ScopedBlockingCallWithBaseSyncPrimitives {
 public:
  ScopedBlockingCallWithBaseSyncPrimitives(const SourceLocation& /*location*/,
                                           BlockingType /*type*/) {}
  ScopedBlockingCallWithBaseSyncPrimitives(const ScopedBlockingCallWithBaseSyncPrimitives&) =
      delete;
  ScopedBlockingCallWithBaseSyncPrimitives& operator=(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;
  ~ScopedBlockingCallWithBaseSyncPrimitives() = default;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
