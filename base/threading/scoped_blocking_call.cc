#include "base/threading/scoped_blocking_call.h"

namespace base {

ScopedBlockingCallWithBaseSyncPrimitives::ScopedBlockingCallWithBaseSyncPrimitives(
    const SourceLocation& location, BlockingType type)
    : BlockingCallScopeBase(type, /*base_sync_primitives=*/true) {
  if (TRACE_EVENT_CATEGORY_ENABLED("base")) {
    slice_.emplace("base", "ScopedBlockingCallWithBaseSyncPrimitives", location);
  }
}

ScopedBlockingCallWithBaseSyncPrimitives::~ScopedBlockingCallWithBaseSyncPrimitives() {
  slice_.reset();
}

}  // namespace base
