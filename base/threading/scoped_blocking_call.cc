#include "base/threading/scoped_blocking_call.h"

namespace base {

ScopedBlockingCallWithBaseSyncPrimitives::ScopedBlockingCallWithBaseSyncPrimitives(
    const SourceLocation& location, BlockingType type)
    : BlockingCallScopeBase(type, /*base_sync_primitives=*/true),
      slice_(TRACE_CATEGORY("base"), "ScopedBlockingCallWithBaseSyncPrimitives",
             [&](trace_event::EventContext& context) { context.SetSourceLocation(location); }) {}

// The slice, a member, ends before the base class closes the scope.
ScopedBlockingCallWithBaseSyncPrimitives::~ScopedBlockingCallWithBaseSyncPrimitives() = default;

}  // namespace base
