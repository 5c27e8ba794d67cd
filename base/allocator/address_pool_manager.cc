/*
 * Hands out runs of 2 MiB super pages from large address ranges and takes them back. ReservePools
 * obtains two ranges, records them with AddPool and then publishes their bases; after that,
 * Reserve and UnreserveAndDecommit set and clear bits under the pool's own lock. A pool's
 * first_free is a lower bound that lets the search skip a taken prefix. Bad handles and sizes
 * trap, while a pool without a long enough run makes Reserve return 0.
 */
#include "base/allocator/address_pool_manager.h"

#include "base/allocator/oom.h"
#include "base/allocator/page_allocator.h"
#include "base/allocator/reservation_offset_table.h"

namespace base::allocator {

constinit uintptr_t g_regular_pool_base = kNoPoolBase;
constinit uintptr_t g_third_pool_base = kNoPoolBase;
// With mask 0 a masked address is 0, which never equals the all-ones base, so IsInThirdPool
// answers false.
constinit uintptr_t g_third_pool_base_mask = 0;

namespace {

constinit PoolManager g_pool_manager;

// Serialises ReservePools: every root reserves the pools from its own
// set-up under its own lock, and two roots may be set up at once.
constinit SpinBlockLock g_reserve_pools_lock;

// The guarded pool's reservation starts this far before its base, so the
// bytes in front of the pool stay reserved and inaccessible.
constexpr size_t kGuardedPoolFrontGuard = kPageAllocationGranularity;

size_t SuperPagesOf(size_t size) {
  if (size == 0 || size % kSuperPageSize) __builtin_trap();
  return size / kSuperPageSize;
}

}  // namespace

PoolManager::Pool& PoolManager::PoolFor(PoolHandle pool) {
  if (pool < 1 || pool > kPoolCount) __builtin_trap();
  return pools_[pool - 1];
}

const PoolManager::Pool& PoolManager::PoolFor(PoolHandle pool) const {
  if (pool < 1 || pool > kPoolCount) __builtin_trap();
  return pools_[pool - 1];
}

void PoolManager::AddPool(PoolHandle pool, uintptr_t base, size_t size) {
  Pool& record = PoolFor(pool);
  if (record.base != 0 || base == 0 || base % kSuperPageSize || size % kSuperPageSize ||
      size > kPoolSize) {
    __builtin_trap();
  }
  record.base = base;
  record.super_pages = size / kSuperPageSize;
  SpinBlockLockScope hold(record.lock);
  record.reserved.ResetAll();
  record.first_free = 0;
}

uintptr_t PoolManager::Reserve(PoolHandle pool, uintptr_t hint, size_t size) {
  Pool& record = PoolFor(pool);
  const size_t count = SuperPagesOf(size);
  SpinBlockLockScope hold(record.lock);
  if (!record.base) __builtin_trap();

  if (hint && hint >= record.base && (hint - record.base) % kSuperPageSize == 0) {
    const size_t start = (hint - record.base) / kSuperPageSize;
    // The bound is checked first: with 16 super pages, hint index 15 and count 2 give 17 > 16, so
    // no bit is tested and the first-fit search takes over.
    bool free = start + count <= record.super_pages;
    for (size_t i = start; free && i < start + count; ++i) free = !record.reserved.Test(i);
    if (free) {
      // first_free stays put even when the run starts at it: it is still a valid lower bound, and
      // a later search advances it.
      for (size_t i = start; i < start + count; ++i) record.reserved.Set(i);
      return hint;
    }
  }

  // With 0, 1, 2 and 4 taken and count 3, first_free moves from 0 to 3, the candidate at 3 is
  // blocked by 4, and the search restarts at 5 and succeeds; first_free stays 3 because that page
  // is still free.
  size_t start = record.first_free;
  for (;;) {
    if (start + count > record.super_pages) return 0;
    size_t used = start;
    while (used < start + count && !record.reserved.Test(used)) ++used;
    if (used == start + count) break;
    // A taken super page at the hint moves the hint; one inside a
    // candidate run moves the candidate past it.
    if (used == record.first_free) ++record.first_free;
    start = used + 1;
  }
  for (size_t i = start; i < start + count; ++i) record.reserved.Set(i);
  if (start == record.first_free) record.first_free = start + count;
  return record.base + start * kSuperPageSize;
}

void PoolManager::UnreserveAndDecommit(PoolHandle pool, uintptr_t address, size_t size) {
  Pool& record = PoolFor(pool);
  const size_t count = SuperPagesOf(size);
  if (address < record.base || (address - record.base) % kSuperPageSize) __builtin_trap();
  // Decommitting before the bits are cleared keeps the run taken meanwhile; in the other order
  // another thread could reserve and commit it, then lose its pages.
  DecommitPagesOrDieOnAnyFailure(reinterpret_cast<void*>(address), size);
  const size_t start = (address - record.base) / kSuperPageSize;
  SpinBlockLockScope hold(record.lock);
  for (size_t i = start; i < start + count; ++i) record.reserved.Reset(i);
  if (start < record.first_free) record.first_free = start;
}

uintptr_t PoolManager::GetPoolBase(PoolHandle pool) const { return PoolFor(pool).base; }

size_t PoolManager::FirstFreeIndexForTesting(PoolHandle pool) {
  Pool& record = PoolFor(pool);
  SpinBlockLockScope hold(record.lock);
  return record.first_free;
}

bool PoolManager::IsReservedForTesting(PoolHandle pool, size_t index) {
  Pool& record = PoolFor(pool);
  SpinBlockLockScope hold(record.lock);
  return record.reserved.Test(index);
}

PoolManager& GetPoolManager() { return g_pool_manager; }

void ReservePools() {
  SpinBlockLockScope hold(g_reserve_pools_lock);
  // The regular base doubles as the "already done" flag, tested and written under this lock.
  if (g_regular_pool_base != kNoPoolBase) return;
  void* regular = ReserveAlignedRegion(nullptr, kPoolSize, kPoolSize, 0, kPageInaccessible);
  if (!regular) CrashOnPoolReservationFailure();
  // The alignment offset puts the region one guard short of a 16 GiB boundary, so adding the guard
  // gives a base that is a multiple of kPoolSize.
  void* guarded_region =
      ReserveAlignedRegion(nullptr, kPoolSize + kGuardedPoolFrontGuard, kPoolSize,
                           kPoolSize - kGuardedPoolFrontGuard, kPageInaccessible);
  if (!guarded_region) CrashOnPoolReservationFailure();

  const uintptr_t regular_base = reinterpret_cast<uintptr_t>(regular);
  const uintptr_t guarded_base =
      reinterpret_cast<uintptr_t>(guarded_region) + kGuardedPoolFrontGuard;
  g_pool_manager.AddPool(kRegularPool, regular_base, kPoolSize);
  g_pool_manager.AddPool(kGuardedPool, guarded_base, kPoolSize);
  g_regular_pool_base = regular_base;
  g_guarded_pool_base = guarded_base;
  // The regular pool's first super page is never handed out.
  if (g_pool_manager.Reserve(kRegularPool, regular_base, kSuperPageSize) != regular_base) {
    __builtin_trap();
  }
}

void ReleaseDirectReservation(uintptr_t address, size_t size, PoolHandle pool) {
  // The entries are cleared while the run is still taken; later, a new owner could have marked the
  // same super pages and would lose its entries.
  ClearReservationOffsets(address, size);
  GetPoolManager().UnreserveAndDecommit(pool, address, size);
}

}  // namespace base::allocator
