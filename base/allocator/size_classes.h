// Size classes of the allocator: the page units, the 111 bucket sizes, the
// lookup from a request size to a bucket, and how many system pages a slot
// span of each size takes.
//
// Every request of up to kMaxBucketedSize bytes is served from a slot of one
// of the bucket sizes; larger ones are direct mappings of their own. All of
// this is constant data and pure computation.
#ifndef BASE_ALLOCATOR_SIZE_CLASSES_H_
#define BASE_ALLOCATOR_SIZE_CLASSES_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/page_allocator_constants.h"

namespace base::allocator {

inline constexpr size_t kSpanPageShift = 14;
inline constexpr size_t kSpanPageSize = size_t{1} << kSpanPageShift;  // 16 KiB
inline constexpr size_t kSystemPagesPerSpanPage = kSpanPageSize / kSystemPageSize;
inline constexpr size_t kSuperPageShift = 21;
static_assert(kSuperPageSize == size_t{1} << kSuperPageShift);
inline constexpr size_t kSpanPagesPerSuperPage = kSuperPageSize / kSpanPageSize;  // 128

// Buckets 0 to 110 have the sizes of the size table; 111 to 127 are spare
// (slot size 1, never used); 128 stands for direct mappings.
inline constexpr size_t kSizeClassCount = 111;
inline constexpr size_t kDirectMapBucketIndex = 128;
inline constexpr size_t kBucketCount = 129;
inline constexpr size_t kMaxBucketedSize = 983040;
// The largest slot a span may hold more than one of; larger slots fill a
// span alone.
inline constexpr size_t kMaxMultiSlotSize = 65536;
inline constexpr size_t kMaxSlotsPerSpan = 1024;

// slot index = (offset in span * reciprocal) >> kReciprocalShift, exact for
// every offset inside a span of every bucket size.
inline constexpr unsigned kReciprocalShift = 42;
constexpr uint64_t SlotSizeReciprocal(uint32_t slot_size) {
  return ((uint64_t{1} << kReciprocalShift) - 1) / slot_size + 1;
}

namespace internal {

struct SizeTable {
  uint32_t sizes[kSizeClassCount];
};

constexpr SizeTable MakeSizeTable() {
  SizeTable table{};
  size_t index = 0;
  for (uint32_t size = 16; size <= 256; size += 16) table.sizes[index++] = size;
  for (uint32_t power = 256; power < kMaxBucketedSize; power *= 2) {
    const uint32_t step = power / 8;
    for (uint32_t size = power + step; size <= 2 * power && size <= kMaxBucketedSize; size += step) {
      table.sizes[index++] = size;
    }
  }
  return table;
}

inline constexpr SizeTable kSizeTable = MakeSizeTable();

// The lookup table: entry order * 8 + the three bits below the leading bit
// (+1 when any bit below those is set; the carry lands on the next order's
// first entry, which stands for the same value) -> the bucket index, with
// the odd-index rounding of the default bucket distribution applied.
inline constexpr size_t kLookupEntries = 64 * 8 + 9;  // 521

struct LookupTable {
  uint8_t index[kLookupEntries];
};

constexpr uint8_t SmallestBucketFor(uint64_t size) {
  if (size > kMaxBucketedSize) return kDirectMapBucketIndex;
  size_t index = 0;
  while (kSizeTable.sizes[index] < size) ++index;
  // Above 128 bytes only every second size class is used (index 110, the
  // largest, excepted).
  if (size > 128 && index < kSizeClassCount - 1) index |= 1;
  return static_cast<uint8_t>(index);
}

constexpr LookupTable MakeLookupTable() {
  LookupTable table{};
  for (size_t entry = 0; entry < kLookupEntries; ++entry) {
    const size_t order = entry / 8;
    const uint64_t bits = entry % 8;
    uint64_t value = 0;
    if (order <= 4) {
      value = order == 0 ? 0 : (uint64_t{1} << (order - 1)) | bits;
    } else if (order - 4 >= 20) {
      value = ~uint64_t{0};  // far above the largest bucket
    } else {
      value = (8 + bits) << (order - 4);
    }
    table.index[entry] = SmallestBucketFor(value);
  }
  return table;
}

inline constexpr LookupTable kLookupTable = MakeLookupTable();

}  // namespace internal

// The slot size of bucket `index` (0 to 110).
constexpr uint32_t BucketSlotSize(size_t index) { return internal::kSizeTable.sizes[index]; }

// The bucket for a request of `size` bytes (the root's extras already added,
// 0 already made 1): 0 to 110, or kDirectMapBucketIndex above
// kMaxBucketedSize. No loop: the bit length, three bits and a table read.
inline size_t BucketIndexForSize(size_t size) {
  const unsigned order = 64 - static_cast<unsigned>(__builtin_clzll(size));
  const unsigned shift = order > 4 ? order - 4 : 0;
  const size_t mask = (size_t{1} << shift) - 1;
  const size_t bits = (size >> shift) & 7;
  const size_t entry = order * 8 + bits + ((size & mask) != 0 ? 1 : 0);
  return internal::kLookupTable.index[entry];
}

// The number of system pages a span of `slot_size` takes: one slot per span
// above kMaxMultiSlotSize, else the candidate of 3 to 16 pages that wastes
// the smallest share. A slot size of 1 MiB or more stops the process.
uint8_t ChooseSpanPages(uint32_t slot_size);

// The span pages (16 KiB) a span of `system_pages` occupies.
constexpr size_t SpanPagesForSystemPages(size_t system_pages) {
  return (system_pages + kSystemPagesPerSpanPage - 1) / kSystemPagesPerSpanPage;
}

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_SIZE_CLASSES_H_
