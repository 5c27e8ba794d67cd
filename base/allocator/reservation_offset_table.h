// The super-page offset table: for every super page of every pool, whether
// it serves buckets, which super page of a direct mapping it is, or that it
// is not in use, so that any pointer into a pool is classified in constant
// time. Process-wide, constant-initialised to "not in use".
//
// Entries are written by the root that owns the super page, under its lock,
// and read by anyone who holds a pointer into it.
#ifndef BASE_ALLOCATOR_RESERVATION_OFFSET_TABLE_H_
#define BASE_ALLOCATOR_RESERVATION_OFFSET_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/page_allocator_constants.h"

namespace base::allocator {

// Entry values: not in use, a super page of buckets, or else n, the n-th
// super page (from 0) of a direct-mapping reservation, which therefore
// starts n super pages earlier.
inline constexpr uint16_t kOffsetTagNotInUse = 0xFFFF;
inline constexpr uint16_t kOffsetTagNormalBuckets = 0xFFFE;

class SuperPageOffsetTable {
 public:
  constexpr SuperPageOffsetTable() {
    for (auto& table : tables_) {
      for (uint16_t& entry : table) entry = kOffsetTagNotInUse;
    }
  }
  SuperPageOffsetTable(const SuperPageOffsetTable&) = delete;
  SuperPageOffsetTable& operator=(const SuperPageOffsetTable&) = delete;

  // The entry of super page `index` of `pool` (1 to 3); anything else stops
  // the process.
  uint16_t& Entry(PoolHandle pool, size_t index) {
    if (pool < 1 || pool > kPoolCount || index >= kSuperPagesPerPool) __builtin_trap();
    return tables_[pool - 1][index];
  }

 private:
  uint16_t tables_[kPoolCount][kSuperPagesPerPool];
};

// The process's table.
SuperPageOffsetTable& GetSuperPageOffsetTable();

// The entry of the super page holding `address`, which must lie in a pool
// (else the process stops).
uint16_t& ReservationOffsetEntry(uintptr_t address);

// Marks the super page at `super_page` as serving buckets.
void MarkSuperPageForBuckets(uintptr_t super_page);
// Writes 0, 1, 2, ... for the super pages of a direct-mapping reservation
// of `size` bytes at `start`.
void MarkDirectMapReservation(uintptr_t start, size_t size);
// Sets the entries of every super page that the `size` bytes at `start`
// touch back to "not in use".
void ClearReservationOffsets(uintptr_t start, size_t size);

// Whether `address` lies in a super page that serves buckets.
bool IsInBucketSuperPage(uintptr_t address);
// The start of the direct-mapping reservation holding `address`, or 0 when
// the address lies in no direct mapping (outside the pools too).
uintptr_t GetDirectMapReservationStart(uintptr_t address);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_RESERVATION_OFFSET_TABLE_H_
