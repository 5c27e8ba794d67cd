// The root's hooks into the allocator features that no root of this library
// turns on: the per-thread cache, slot reference counts, the third pool, the
// lightweight quarantine and quarantine mode 2 (the conservative scanner).
//
// The allocation and free paths test each option and call these where the
// feature takes over. The thread cache, the lightweight quarantine and
// quarantine mode 2 are built (thread_cache.cc, lightweight_quarantine.cc,
// starscan/pcscan.cc); until the others are, a root that asks for one stops
// at set-up (RequireUnbuiltRootFeature), so the branches behind them never
// run.
#ifndef BASE_ALLOCATOR_ALLOCATOR_ROOT_EXTENSIONS_H_
#define BASE_ALLOCATOR_ALLOCATOR_ROOT_EXTENSIONS_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

class AllocatorRoot;
struct SlotSpanRecord;

// Bytes a root with slot reference counts adds to every request: the count
// word at the slot's end.
inline constexpr uint32_t kSlotRefCountExtras = 4;

// Stops the process: the root asked for a feature that is not available.
[[noreturn]] void RequireUnbuiltRootFeature();

// Lightweight quarantine.
uint64_t LightweightQuarantineDefaultCapacity();
void SetUpLightweightQuarantine(AllocatorRoot* root, uint64_t capacity);
bool LightweightQuarantineIsSetUp(const AllocatorRoot* root);

// Thread cache. The key is made for every root.
void EnsureThreadCacheKey();
void InitThreadCache(AllocatorRoot* root);
// A slot of bucket `bucket_index` from the calling thread's cache, or null.
void* AllocFromThreadCache(AllocatorRoot* root, size_t bucket_index);
// Whether the calling thread's cache took the slot.
bool FreeToThreadCache(AllocatorRoot* root, uintptr_t slot, SlotSpanRecord* span);
// Counts a reallocation in place in the calling thread's cache's statistics.
void RecordThreadCacheReallocation();

// Slot reference counts.
void InitSlotRefCount(AllocatorRoot* root, uintptr_t slot);
// Clears the owner's reference; false when references remain and the free
// ends here.
bool ReleaseOwnerReference(AllocatorRoot* root, uintptr_t slot, SlotSpanRecord* span);

// Quarantine mode 2.
void JoinScanIfRequested(AllocatorRoot* root);
void MarkSlotAllocatedForScan(AllocatorRoot* root, uintptr_t slot);
void AddSuperPageForScan(AllocatorRoot* root, uintptr_t super_page);
// Whether the slot went to the scanner's quarantine instead of being freed.
bool QuarantineInsteadOfFree(AllocatorRoot* root, uintptr_t slot, SlotSpanRecord* span);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_ROOT_EXTENSIONS_H_
