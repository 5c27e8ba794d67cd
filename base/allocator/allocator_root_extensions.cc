#include "base/allocator/allocator_root_extensions.h"

namespace base::allocator {

void RequireUnbuiltRootFeature() { __builtin_trap(); }

// Lightweight quarantine: lightweight_quarantine.cc. Thread cache:
// thread_cache.cc.

void InitSlotRefCount(AllocatorRoot*, uintptr_t) { RequireUnbuiltRootFeature(); }
bool ReleaseOwnerReference(AllocatorRoot*, uintptr_t, SlotSpanRecord*) {
  RequireUnbuiltRootFeature();
}

// Quarantine mode 2: starscan/pcscan.cc.

}  // namespace base::allocator
