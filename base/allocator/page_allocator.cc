/*
 * Wraps VirtualAlloc and VirtualFree for reserving, committing, decommitting and releasing address
 * space, and counts the reserved bytes. Reservations go through ReservePagesWithFallback, which
 * saves the system error of a failure for GetLastMapError and, when no address was asked for,
 * gives up the held reservation and tries once more. ReserveAlignedRegion builds on it to reach an
 * alignment and offset. The commit functions differ in how they fail: the OrDie ones end the
 * process, TryCommitPages returns false. System calls pass through two small wrappers that tests
 * can redirect.
 */
#include "base/allocator/page_allocator.h"

#include <atomic>

#include "base/allocator/oom.h"
#include "base/allocator/page_allocator_constants.h"
#include "base/allocator/random_page_base.h"
#include "base/allocator/spin_block_lock.h"

namespace base::allocator {

namespace {

// Counts whole reservations, not committed pages. ReleaseReservation subtracts the size its caller
// gives, so that must be the size that was reserved.
constinit std::atomic<uint64_t> g_total_reserved_bytes{0};
constinit std::atomic<DWORD> g_last_map_error{0};
// While false, its initial value, VirtualAllocRetrying gives up after the first failure.
constinit std::atomic<bool> g_commit_retry{false};

const PageAllocatorSystemForTesting* g_system_for_testing = nullptr;

// The address space that can be given back under memory pressure. Nothing
// in this system takes one, so it stays empty.
struct AddressSpaceReservation {
  // Guards the two fields below, and stays held while a failed reservation is tried again.
  SpinBlockLock lock;
  void* address = nullptr;
  size_t size = 0;
};
constinit AddressSpaceReservation g_reservation;

constexpr int kMaxCommitCalls = 10;
constexpr DWORD kCommitRetrySleepMs = 50;

void* SystemVirtualAlloc(void* address, size_t size, DWORD type, DWORD protection) {
  if (g_system_for_testing) {
    return g_system_for_testing->virtual_alloc(address, size, type, protection);
  }
  return ::VirtualAlloc(address, size, type, protection);
}

BOOL SystemVirtualFree(void* address, size_t size, DWORD type) {
  if (g_system_for_testing) return g_system_for_testing->virtual_free(address, size, type);
  return ::VirtualFree(address, size, type);
}

// These two values mean address space without usable pages: reserving skips the commit, and
// setting them on existing pages decommits.
bool IsInaccessible(PageAccess access) { return access == 0 || access == 1; }

// 8, 635, 1454, 1455: lack of memory, which may pass.
bool IsRetryableCommitError(DWORD error) {
  return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_COMMITMENT_MINIMUM ||
         error == ERROR_PAGEFILE_QUOTA || error == ERROR_COMMITMENT_LIMIT;
}

// 635, 1455: the system's commit limit.
bool IsCommitLimitError(DWORD error) {
  return error == ERROR_COMMITMENT_MINIMUM || error == ERROR_COMMITMENT_LIMIT;
}

// Has to run right after the failed call, before another system call replaces the thread's last
// error.
void SaveMapError() { g_last_map_error.store(::GetLastError(), std::memory_order_relaxed); }

void* ReserveOnce(void* hint, size_t size, PageAccess access) {
  const DWORD type = IsInaccessible(access) ? MEM_RESERVE : MEM_RESERVE | MEM_COMMIT;
  return VirtualAllocRetrying(hint, size, type, PageProtectionOf(access));
}

// The first address at or above `address` whose remainder modulo
// `alignment` is `offset`.
uintptr_t NextWithOffset(uintptr_t address, size_t alignment, size_t offset) {
  // The mask needs a power-of-two alignment. With alignment 0x200000 and offset 0x10000, address
  // 0x205000 gives 0x210000, while 0x250000 is already past that and gives 0x410000.
  const uintptr_t base = address & ~(alignment - 1);
  const uintptr_t candidate = base + offset;
  return candidate >= address ? candidate : candidate + alignment;
}

// Called with the reservation lock held.
bool ReleaseHeldReservation() {
  if (!g_reservation.address) return false;
  ReleaseReservation(g_reservation.address, g_reservation.size);
  g_reservation.address = nullptr;
  g_reservation.size = 0;
  return true;
}

}  // namespace

DWORD PageProtectionOf(PageAccess access) {
  switch (access) {
    case 0:
    case 1:
      return PAGE_NOACCESS;
    case 2:
      return PAGE_READONLY;
    case 3:
    case 4:
      return PAGE_READWRITE;
    case 5:
    case 6:
      return PAGE_EXECUTE_READ;
    case 7:
    case 8:
      return PAGE_EXECUTE_READWRITE;
  }
  // A value outside 0 to 8 has no protection to map to, so it stops the process.
  __builtin_trap();
}

void* VirtualAllocRetrying(void* address, size_t size, DWORD allocation_type, DWORD protection) {
  for (int calls = 1;; ++calls) {
    void* result = SystemVirtualAlloc(address, size, allocation_type, protection);
    if (result) return result;
    // Waiting helps only commits that lack memory. Plain reservations and other errors fail at
    // once, and the error is read last, after the cheaper tests.
    if (!g_commit_retry.load(std::memory_order_relaxed) || protection == PAGE_NOACCESS ||
        !(allocation_type & MEM_COMMIT) || !IsRetryableCommitError(::GetLastError())) {
      return nullptr;
    }
    ::Sleep(kCommitRetrySleepMs);
    // A shortage that lasts costs ten calls and ten sleeps, about half a second, before null is
    // returned.
    if (calls == kMaxCommitCalls) return nullptr;
  }
}

void* ReservePagesWithFallback(void* hint, size_t size, PageAccess access) {
  void* result = ReserveOnce(hint, size, access);
  if (!result) {
    SaveMapError();
    // A failed hint may just mean the address is taken, so the held reservation is not spent on it
    // and the caller picks another address.
    if (hint) return nullptr;
    SpinBlockLockScope hold(g_reservation.lock);
    ReleaseHeldReservation();
    result = ReserveOnce(nullptr, size, access);
    if (!result) {
      SaveMapError();
      return nullptr;
    }
  }
  g_total_reserved_bytes.fetch_add(size, std::memory_order_relaxed);
  return result;
}

void* ReserveAlignedRegion(void* hint, size_t size, size_t alignment, size_t offset,
                           PageAccess access) {
  // Alignment must be a power of two no smaller than the granularity, and offset a multiple of the
  // granularity below the alignment.
  if (alignment < kPageAllocationGranularity || (alignment & (alignment - 1)) ||
      offset >= alignment || offset % kPageAllocationGranularity) {
    __builtin_trap();
  }
  uintptr_t address = reinterpret_cast<uintptr_t>(hint);
  if (!address) address = (RandomPageBase() & ~(alignment - 1)) + offset;

  // Exact tries. A try at an address that fails (above the user range, or
  // the range is taken) says nothing about the address space as a whole, so
  // it moves on; only a try without an address (the random base fell below
  // the alignment, so the hint came out null) is final.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Later tries start from a new random base, rounded up to the next address with the right
    // offset.
    if (attempt > 0) address = NextWithOffset(RandomPageBase(), alignment, offset);
    void* result = ReservePagesWithFallback(reinterpret_cast<void*>(address), size, access);
    if (result) {
      if (reinterpret_cast<uintptr_t>(result) % alignment == offset) return result;
      // The system placed the region at an address with the wrong remainder, so it is given back
      // before the next try.
      ReleaseReservation(result, size);
    } else if (!address) {
      return nullptr;
    }
  }

  // Over-size reservation, then the exact one inside it.
  size_t padded_size;
  // The system returns addresses on granularity boundaries, so the next fitting address lies at
  // most alignment minus granularity further on, and this padding always leaves room for size
  // bytes there.
  if (__builtin_add_overflow(size, alignment - kPageAllocationGranularity, &padded_size)) {
    __builtin_trap();
  }
  const DWORD type = IsInaccessible(access) ? MEM_RESERVE : MEM_RESERVE | MEM_COMMIT;
  for (;;) {
    void* region = ReservePagesWithFallback(nullptr, padded_size, access);
    if (!region) return nullptr;
    // Equal sizes mean the alignment is the granularity itself, so the offset is 0 and any region
    // fits.
    if (padded_size == size) return region;
    const uintptr_t wanted =
        NextWithOffset(reinterpret_cast<uintptr_t>(region), alignment, offset);
    // VirtualFree cannot release part of a reservation, so the whole region goes back and the
    // exact range inside it is then requested by address.
    ReleaseReservation(region, padded_size);
    void* result = VirtualAllocRetrying(reinterpret_cast<void*>(wanted), size, type,
                                        PageProtectionOf(access));
    if (result) {
      // The direct call above bypasses ReservePagesWithFallback, so the bytes are counted here.
      g_total_reserved_bytes.fetch_add(size, std::memory_order_relaxed);
      return result;
    }
    // Another thread may have taken the address meanwhile; start again.
    SaveMapError();
  }
}

void SetPagesAccessOrDie(void* address, size_t size, PageAccess access) {
  if (IsInaccessible(access)) {
    // The contents are lost: making pages inaccessible decommits them, and they read as zero when
    // committed again.
    DecommitPagesOrDie(address, size);
    return;
  }
  if (VirtualAllocRetrying(address, size, MEM_COMMIT, PageProtectionOf(access))) return;
  // Reaching the commit limit is reported as out of memory with the size; other errors, including
  // 8, trap.
  if (IsCommitLimitError(::GetLastError())) TerminateForAllocatorOutOfMemory(size);
  __builtin_trap();
}

void CommitPagesOrDie(void* address, size_t size, PageAccess access) {
  SetPagesAccessOrDie(address, size, access);
}

// Leaves a failure to the caller, who can free memory and try again. Access 0 or 1 decommits here
// too.
bool TryCommitPages(void* address, size_t size, PageAccess access) {
  if (IsInaccessible(access)) return SystemVirtualFree(address, size, MEM_DECOMMIT) != 0;
  return VirtualAllocRetrying(address, size, MEM_COMMIT, PageProtectionOf(access)) != nullptr;
}

void DecommitPagesOrDie(void* address, size_t size) {
  // A failure that leaves the last error at 0 is let pass; DecommitPagesOrDieOnAnyFailure traps on
  // that as well.
  if (!SystemVirtualFree(address, size, MEM_DECOMMIT) && ::GetLastError() != 0) {
    __builtin_trap();
  }
}

void DecommitPagesOrDieOnAnyFailure(void* address, size_t size) {
  if (!SystemVirtualFree(address, size, MEM_DECOMMIT)) __builtin_trap();
}

void ReleaseReservation(void* address, size_t size) {
  // MEM_RELEASE requires size 0 and the base address of the reservation, so size serves only the
  // counter.
  if (!SystemVirtualFree(address, 0, MEM_RELEASE)) __builtin_trap();
  g_total_reserved_bytes.fetch_sub(size, std::memory_order_relaxed);
}

bool ReleaseAddressSpaceReservation() {
  SpinBlockLockScope hold(g_reservation.lock);
  return ReleaseHeldReservation();
}

DWORD GetLastMapError() { return g_last_map_error.load(std::memory_order_relaxed); }

uint64_t GetTotalReservedBytes() {
  return g_total_reserved_bytes.load(std::memory_order_relaxed);
}

// Keeps the pointer, not a copy, so the table must outlive its use; null restores the real system
// calls.
void SetPageAllocatorSystemForTesting(const PageAllocatorSystemForTesting* system) {
  g_system_for_testing = system;
}

void SetCommitRetryForTesting(bool retry) {
  g_commit_retry.store(retry, std::memory_order_relaxed);
}

}  // namespace base::allocator
