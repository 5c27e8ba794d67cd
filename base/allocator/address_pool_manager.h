// The allocator's pools and the manager that hands out their super pages.
//
// All memory of the allocator comes from two 16 GiB reservations made once
// per process (ReservePools): the regular pool and the guarded pool, whose
// slots may carry reference counts for GuardedPtr. A third pool exists as a
// record whose base nothing sets. Each pool hands out runs of 2 MiB super
// pages, tracked in a bitset of 8192 bits with a first-free hint.
//
// Everything here is constant-initialised: the pools are reserved by the
// first root's set-up, which can run while the DLL loads.
#ifndef BASE_ALLOCATOR_ADDRESS_POOL_MANAGER_H_
#define BASE_ALLOCATOR_ADDRESS_POOL_MANAGER_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/guarded_ptr.h"
#include "base/allocator/page_allocator_constants.h"
#include "base/allocator/spin_block_lock.h"

namespace base::allocator {

using PoolHandle = int;
inline constexpr PoolHandle kNoPool = 0;
inline constexpr PoolHandle kRegularPool = 1;
inline constexpr PoolHandle kGuardedPool = 2;
inline constexpr PoolHandle kThirdPool = 3;
inline constexpr int kPoolCount = 3;

// A pool base that no address matches.
inline constexpr uintptr_t kNoPoolBase = ~uintptr_t{0};

// The pools' bases, all ones until ReservePools writes the first two (the
// guarded pool's is g_guarded_pool_base, beside GuardedPtr). The third pool
// has a base mask too; both stay as they are in this system.
extern uintptr_t g_regular_pool_base;
extern uintptr_t g_third_pool_base;
extern uintptr_t g_third_pool_base_mask;

inline bool IsInRegularPool(uintptr_t address) {
  return (address & ~(kPoolSize - 1)) == g_regular_pool_base;
}
inline bool IsInThirdPool(uintptr_t address) {
  return (address & g_third_pool_base_mask) == g_third_pool_base;
}
// The pool an address lies in, or kNoPool.
inline PoolHandle GetPoolOf(uintptr_t address) {
  if (IsInRegularPool(address)) return kRegularPool;
  if (IsInGuardedPool(reinterpret_cast<const void*>(address))) return kGuardedPool;
  if (IsInThirdPool(address)) return kThirdPool;
  return kNoPool;
}

// A fixed bitset of one bit per super page of a pool; an index beyond its
// end stops the process.
class SuperPageBitset {
 public:
  static constexpr size_t kBits = kSuperPagesPerPool;

  constexpr SuperPageBitset() = default;

  bool Test(size_t index) const {
    CheckIndex(index);
    return (words_[index / 64] >> (index % 64)) & 1;
  }
  void Set(size_t index) {
    CheckIndex(index);
    words_[index / 64] |= uint64_t{1} << (index % 64);
  }
  void Reset(size_t index) {
    CheckIndex(index);
    words_[index / 64] &= ~(uint64_t{1} << (index % 64));
  }
  void ResetAll() {
    for (uint64_t& word : words_) word = 0;
  }

 private:
  static void CheckIndex(size_t index) {
    if (index >= kBits) __builtin_trap();
  }

  uint64_t words_[kBits / 64] = {};
};

class PoolManager {
 public:
  constexpr PoolManager() = default;
  PoolManager(const PoolManager&) = delete;
  PoolManager& operator=(const PoolManager&) = delete;

  // Adds pool `pool` (1 to 3, not added yet) at `base`, `size` bytes; base
  // and size multiples of 2 MiB, the size at most 16 GiB. Anything else
  // stops the process.
  void AddPool(PoolHandle pool, uintptr_t base, size_t size);

  // Takes a run of super pages covering `size` bytes (a multiple of 2 MiB):
  // exactly at `hint` when that run lies in the pool and is free, else the
  // first free run from the pool's first-free hint. Returns its address, or
  // 0 when the pool has no such run.
  uintptr_t Reserve(PoolHandle pool, uintptr_t hint, size_t size);

  // Decommits the run and gives its super pages back to the pool.
  void UnreserveAndDecommit(PoolHandle pool, uintptr_t address, size_t size);

  uintptr_t GetPoolBase(PoolHandle pool) const;

  // For tests: the first-free hint (a super page index) and whether a
  // super page is taken.
  size_t FirstFreeIndexForTesting(PoolHandle pool);
  bool IsReservedForTesting(PoolHandle pool, size_t index);

 private:
  struct Pool {
    SpinBlockLock lock;
    SuperPageBitset reserved;
    // No super page below this index is free.
    size_t first_free = 0;
    size_t super_pages = 0;
    uintptr_t base = 0;
  };

  Pool& PoolFor(PoolHandle pool);
  const Pool& PoolFor(PoolHandle pool) const;

  Pool pools_[kPoolCount];
};

// The process's pools.
PoolManager& GetPoolManager();

// Reserves the regular and the guarded pool and adds them to the process's
// PoolManager, once; later calls return at once. The regular pool's first
// super page is taken for good. Failure stops the process
// (CrashOnPoolReservationFailure). Called by every root's set-up, under
// that root's lock; calls from several roots at once are serialised by a
// lock of its own, taken before the page allocator's and the pools' locks.
void ReservePools();

// Unmaps a direct mapping's reservation: its offset-table entries read
// "not in use" again and its super pages go back to `pool`, decommitted.
void ReleaseDirectReservation(uintptr_t address, size_t size, PoolHandle pool);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ADDRESS_POOL_MANAGER_H_
