/*
 * Keeps one process-wide table that classifies super pages by address. Marking and clearing write
 * through ReservationOffsetEntry, which stops the process outside the pools; the two lookups test
 * the pool first, so they can answer for any address.
 */
#include "base/allocator/reservation_offset_table.h"

namespace base::allocator {

namespace {

constinit SuperPageOffsetTable g_offset_table;

}  // namespace

SuperPageOffsetTable& GetSuperPageOffsetTable() { return g_offset_table; }

uint16_t& ReservationOffsetEntry(uintptr_t address) {
  const PoolHandle pool = GetPoolOf(address);
  if (pool == kNoPool) __builtin_trap();
  // The mask yields the offset within the pool because pools are aligned to their size; 5 MiB in
  // gives index 2.
  return g_offset_table.Entry(pool, (address & (kPoolSize - 1)) / kSuperPageSize);
}

void MarkSuperPageForBuckets(uintptr_t super_page) {
  ReservationOffsetEntry(super_page) = kOffsetTagNormalBuckets;
}

void MarkDirectMapReservation(uintptr_t start, size_t size) {
  const size_t count = (size + kSuperPageSize - 1) / kSuperPageSize;
  // Keeps the largest index written, count - 1, below both tag values.
  if (count > kOffsetTagNormalBuckets) __builtin_trap();
  for (size_t i = 0; i < count; ++i) {
    ReservationOffsetEntry(start + i * kSuperPageSize) = static_cast<uint16_t>(i);
  }
}

void ClearReservationOffsets(uintptr_t start, size_t size) {
  const size_t count = (size + kSuperPageSize - 1) / kSuperPageSize;
  for (size_t i = 0; i < count; ++i) {
    ReservationOffsetEntry(start + i * kSuperPageSize) = kOffsetTagNotInUse;
  }
}

bool IsInBucketSuperPage(uintptr_t address) {
  if (GetPoolOf(address) == kNoPool) return false;
  return ReservationOffsetEntry(address) == kOffsetTagNormalBuckets;
}

uintptr_t GetDirectMapReservationStart(uintptr_t address) {
  if (GetPoolOf(address) == kNoPool) return 0;
  const uint16_t entry = ReservationOffsetEntry(address);
  if (entry == kOffsetTagNotInUse || entry == kOffsetTagNormalBuckets) return 0;
  // For an address 5 MiB into a mapping, the entry is 2: rounding down gives start + 4 MiB, and
  // subtracting 2 * 2 MiB gives start.
  return (address & kSuperPageBaseMask) - size_t{entry} * kSuperPageSize;
}

}  // namespace base::allocator
