#include "base/allocator/allocator_root_extensions.h"

namespace base::allocator {

void RequireUnbuiltRootFeature() { __builtin_trap(); }

uint64_t LightweightQuarantineDefaultCapacity() { return 0; }
void SetUpLightweightQuarantine(AllocatorRoot*, uint64_t) { RequireUnbuiltRootFeature(); }
bool LightweightQuarantineIsSetUp(const AllocatorRoot*) { return false; }

void EnsureThreadCacheKey() {}
void InitThreadCache(AllocatorRoot*) { RequireUnbuiltRootFeature(); }
void* AllocFromThreadCache(AllocatorRoot*, size_t) { RequireUnbuiltRootFeature(); }
bool FreeToThreadCache(AllocatorRoot*, uintptr_t, SlotSpanRecord*) { RequireUnbuiltRootFeature(); }

// Slot reference counts: slot_ref_count.cc.

// No root reaches quarantine mode 2, so no scan is ever requested or run.
void JoinScanIfRequested(AllocatorRoot*) {}
void MarkSlotAllocatedForScan(AllocatorRoot*, uintptr_t) {}
void AddSuperPageForScan(AllocatorRoot*, uintptr_t) {}
bool QuarantineInsteadOfFree(AllocatorRoot*, uintptr_t, SlotSpanRecord*) { return false; }

}  // namespace base::allocator
