// The page allocator: the allocator's thin layer over the Windows
// virtual-memory calls. It reserves address space (optionally at an
// alignment), commits and decommits pages inside reservations, and keeps
// the process's count of reserved bytes and the system error of the last
// failed reservation.
//
// Failures to decommit or release stop the process; a failed commit in the
// ...OrDie forms ends it as out of memory (commit limit) or stops it. Every
// function may be called from any thread; the reservation fallback and the
// totals are process-wide and thread-safe.
#ifndef BASE_ALLOCATOR_PAGE_ALLOCATOR_H_
#define BASE_ALLOCATOR_PAGE_ALLOCATOR_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace base::allocator {

// The allocator's page access kinds. 0 and 1 are inaccessible (reserve
// only; for a commit they mean decommit), 2 read-only, 3 and 4 read-write,
// 5 and 6 read-execute, 7 and 8 read-write-execute; anything larger stops
// the process. The allocator itself uses kPageInaccessible for reservations
// and kPageReadWrite for commits.
using PageAccess = int;
inline constexpr PageAccess kPageInaccessible = 0;
inline constexpr PageAccess kPageReadWrite = 3;

// The Windows protection of an access kind.
DWORD PageProtectionOf(PageAccess access);

// One VirtualAlloc; while the commit retry switch is on (never, in this
// system), a failed commit of accessible pages for lack of memory (errors
// 8, 635, 1454, 1455) is retried after 50 ms sleeps, ten calls in all.
void* VirtualAllocRetrying(void* address, size_t size, DWORD allocation_type, DWORD protection);

// Reserves `size` bytes at `hint` (or anywhere, without one), committing
// them too for an accessible `access`. Without a hint a failure gives the
// address-space reservation back, when one is held, and tries once more.
// A failure saves the system error (GetLastMapError); null then.
void* ReservePagesWithFallback(void* hint, size_t size, PageAccess access);

// Reserves `size` bytes at an address whose remainder modulo `alignment`
// (a power of two, at least 64 KiB) is `offset`. Up to three exact tries at
// the hint (or a random page base) and then at fresh random page bases;
// then an over-size reservation that is trimmed to the wanted place. Null
// only when an unplaced reservation fails: no address space is left.
void* ReserveAlignedRegion(void* hint, size_t size, size_t alignment, size_t offset,
                           PageAccess access);

// Commits (or, for an inaccessible `access`, decommits) pages inside a
// reservation. A failed commit for the commit limit (errors 635 and 1455)
// ends the process as out of memory; any other failure stops it.
void SetPagesAccessOrDie(void* address, size_t size, PageAccess access);
void CommitPagesOrDie(void* address, size_t size, PageAccess access);
// The same, answering instead of dying; the caller decides what a failed
// commit means.
bool TryCommitPages(void* address, size_t size, PageAccess access);
// A failed decommit with a non-zero system error stops the process.
void DecommitPagesOrDie(void* address, size_t size);
// A failed decommit stops the process whatever the error.
void DecommitPagesOrDieOnAnyFailure(void* address, size_t size);

// Releases a whole reservation made here and lowers the total; a failure
// stops the process.
void ReleaseReservation(void* address, size_t size);

// Gives the emergency address-space reservation back when one is held and
// answers whether it did. This system never takes one, so it answers false.
// Called by the foundation library's shared-memory mapping before it
// retries a failed mapping.
bool ReleaseAddressSpaceReservation();

// The system error saved after the last failed reservation.
DWORD GetLastMapError();
// Bytes reserved through this layer and not released.
uint64_t GetTotalReservedBytes();

// Test seam: the virtual-memory calls the page allocator makes, for tests
// that script failures the system does not produce on demand (an address
// above the user range or occupied, a commit limit). While installed, every
// VirtualAlloc and VirtualFree of this layer goes to `system`; null restores
// the real calls. Tests only, with no other thread in the page allocator.
struct PageAllocatorSystemForTesting {
  void* (*virtual_alloc)(void* address, size_t size, DWORD allocation_type, DWORD protection);
  BOOL (*virtual_free)(void* address, size_t size, DWORD free_type);
};
void SetPageAllocatorSystemForTesting(const PageAllocatorSystemForTesting* system);
// Turns the commit retry switch on or off (off in every real run).
void SetCommitRetryForTesting(bool retry);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_PAGE_ALLOCATOR_H_
