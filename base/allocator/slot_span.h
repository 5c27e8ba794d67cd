// Buckets, slot spans and their metadata inside a super page.
//
// A super page (2 MiB, 2 MiB aligned) that serves buckets is laid out as:
//   0-4 KiB    guard, never committed;
//   4-8 KiB    metadata: 128 SpanPageRecords of 32 bytes, one per span page;
//              record 0 is the SuperPageExtent;
//   8-12 KiB   side table of slot reference counts (only roots with them);
//   12-16 KiB  guard;
//   16 KiB-    slot spans (from 48 KiB when the root reserves the scanner's
//              32 KiB state bitmap); the last span page is never used.
// A span is found from any address inside it by two masks and a table read:
// the super page's metadata, the span page's record, and the record's
// offset back to the span's first page.
//
// Free slots hold a FreeSlotEntry: the next free slot's address byte-swapped
// and its bitwise complement, so that a stray write is noticed before the
// link is followed.
//
// Everything here runs under the owning root's lock.
#ifndef BASE_ALLOCATOR_SLOT_SPAN_H_
#define BASE_ALLOCATOR_SLOT_SPAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/allocator/debug_record.h"
#include "base/allocator/oom.h"
#include "base/allocator/size_classes.h"

namespace base::allocator {

class AllocatorRoot;
struct SlotSpanRecord;

struct SizeBucket {
  SlotSpanRecord* active_head;
  SlotSpanRecord* empty_head;
  SlotSpanRecord* decommitted_head;
  uint32_t slot_size;
  // Bits 0-7 system pages per span (0 for direct mappings), bits 8-31 the
  // count of spans that are full.
  uint32_t pages_and_full_count;
  uint64_t reciprocal;
  uint8_t stores_raw_size;

  static constexpr uint32_t kMaxFullSpans = (1u << 24) - 1;

  // `raw_size_for_small_single_slot` is the root's option of that name.
  void Init(uint32_t size, bool raw_size_for_small_single_slot);

  uint8_t system_pages_per_span() const { return static_cast<uint8_t>(pages_and_full_count); }
  uint32_t full_span_count() const { return pages_and_full_count >> 8; }
  bool is_direct_map() const { return system_pages_per_span() == 0; }
  size_t span_bytes() const { return size_t{system_pages_per_span()} * kSystemPageSize; }
  uint32_t slots_per_span() const {
    return static_cast<uint32_t>((span_bytes() * reciprocal) >> kReciprocalShift);
  }
  void IncrementFullCount();
  void DecrementFullCount();

  // Makes the active head a span with free or unprovisioned slots, moving
  // full, empty and decommitted spans it meets off the active list. False
  // when none is left (the head is then the sentinel).
  bool RefillActiveSpan();

  // The slow path of an allocation from this bucket of `root`, under the
  // root's lock: a slot of a refilled, empty, decommitted or new span, or a
  // direct mapping. `alignment` is the span alignment (16 KiB but for
  // aligned requests, which always get a new span). Null only with
  // kAllocReturnNull (or kAllocNoNewMemory where new memory was needed).
  void* TakeSlotSlow(AllocatorRoot* root, unsigned flags, size_t raw_size, size_t alignment,
                     SlotSpanRecord** out_span, bool* freshly_zeroed);
};

// The first 30 bytes of the SpanPageRecord of a span's first page.
struct SlotSpanRecord {
  void* free_list_head;
  SlotSpanRecord* next;
  SizeBucket* bucket;
  uint32_t state;
  // Bit 0 set while in the root's empty ring; bits 1-7 the ring index.
  uint8_t ring_position;
  // Bytes 29 to 31 belong to the SpanPageRecord; never written through a
  // SlotSpanRecord.

  static constexpr uint32_t kFullBit = 1u << 0;
  static constexpr unsigned kAllocatedShift = 1;
  static constexpr unsigned kUnprovisionedShift = 14;
  static constexpr uint32_t kCountMask = (1u << 13) - 1;
  static constexpr uint32_t kRawSizeBit = 1u << 27;
  static constexpr uint32_t kInOrderBit = 1u << 28;

  // A fresh span of `owner` with nothing allocated and nothing unprovisioned.
  void Init(SizeBucket* owner);

  bool marked_full() const { return state & kFullBit; }
  void set_marked_full(bool full) { state = full ? state | kFullBit : state & ~kFullBit; }
  uint32_t allocated_count() const { return (state >> kAllocatedShift) & kCountMask; }
  void set_allocated_count(uint32_t count) {
    state = (state & ~(kCountMask << kAllocatedShift)) | (count << kAllocatedShift);
  }
  uint32_t unprovisioned_count() const { return (state >> kUnprovisionedShift) & kCountMask; }
  void set_unprovisioned_count(uint32_t count) {
    state = (state & ~(kCountMask << kUnprovisionedShift)) | (count << kUnprovisionedShift);
  }
  bool stores_raw_size() const { return state & kRawSizeBit; }
  bool free_list_in_order() const { return state & kInOrderBit; }
  void set_free_list_in_order(bool in_order) {
    state = in_order ? state | kInOrderBit : state & ~kInOrderBit;
  }
  bool in_empty_ring() const { return ring_position & 1; }
  size_t ring_index() const { return ring_position >> 1; }

  // The span's first slot, from this record's place in its super page.
  uintptr_t SpanStart() const;
  // The raw size kept in the next page record (spans that store one).
  uint64_t raw_size() const;
  void set_raw_size(uint64_t size);
  // Bytes of committed slots: slot size * provisioned slots, rounded up to
  // whole system pages.
  size_t DirtyBytes() const;

  // After a free that left the span empty or that freed a slot of a span
  // marked full; the allocated count is already lowered.
  void OnStateChange();
  // Decommits an empty span that leaves the root's empty ring.
  void Decommit(AllocatorRoot* root);
};

// The span whose lists are empty: the active head of a bucket with no span.
SlotSpanRecord* GetSentinelSpan();

// One record per span page in the metadata page.
struct SpanPageRecord {
  unsigned char span_bytes[30];  // SlotSpanRecord, or a raw size
  // Bits 0-5 records back to the span's first page, bit 6 part of a span,
  // bit 7 skipped before an aligned span.
  uint8_t page_flags;
  uint8_t unused;

  static constexpr uint8_t kOffsetMask = 0x3F;
  static constexpr uint8_t kInSpanBit = 0x40;
  static constexpr uint8_t kSkippedBit = 0x80;

  SlotSpanRecord* span() { return reinterpret_cast<SlotSpanRecord*>(this); }
};
static_assert(sizeof(SpanPageRecord) == 32);
static_assert(offsetof(SlotSpanRecord, ring_position) == 28);

// Record 0 of a super page's metadata.
struct SuperPageExtent {
  AllocatorRoot* root;
  SuperPageExtent* next;
  uint16_t super_page_count;
  uint16_t non_empty_spans;
};
static_assert(sizeof(SuperPageExtent) <= 30);

inline constexpr uintptr_t kMetadataOffset = kSystemPageSize;        // 4 KiB
inline constexpr uintptr_t kSideTableOffset = 2 * kSystemPageSize;   // 8 KiB
inline constexpr uintptr_t kFirstSpanOffset = kSpanPageSize;         // 16 KiB
inline constexpr size_t kStateBitmapBytes = 2 * kSpanPageSize;       // 32 KiB

inline uintptr_t SuperPageOf(uintptr_t address) { return address & kSuperPageBaseMask; }
inline SpanPageRecord* MetadataOf(uintptr_t super_page) {
  return reinterpret_cast<SpanPageRecord*>(super_page + kMetadataOffset);
}
inline SuperPageExtent* ExtentOf(uintptr_t super_page) {
  return reinterpret_cast<SuperPageExtent*>(MetadataOf(super_page));
}
inline size_t SpanPageIndexOf(uintptr_t address) {
  return (address & kSuperPageOffsetMask) >> kSpanPageShift;
}
// The span holding `address` (which lies in a span of a bucket super page,
// or is the slot of a direct mapping).
inline SlotSpanRecord* SpanOfAddress(uintptr_t address) {
  SpanPageRecord* record = &MetadataOf(SuperPageOf(address))[SpanPageIndexOf(address)];
  return (record - (record->page_flags & SpanPageRecord::kOffsetMask))->span();
}
inline SpanPageRecord* PageRecordOf(const SlotSpanRecord* span) {
  return reinterpret_cast<SpanPageRecord*>(const_cast<SlotSpanRecord*>(span));
}

// The free-list link kept in the first 16 bytes of a free slot.
struct FreeSlotEntry {
  uint64_t encoded_next;
  uint64_t shadow;

  static uint64_t Encode(uintptr_t next) { return __builtin_bswap64(next); }

  // Writes the link to `next` (0 for the end of a list) at `slot`.
  static void Write(uintptr_t slot, uintptr_t next) {
    FreeSlotEntry* entry = reinterpret_cast<FreeSlotEntry*>(slot);
    entry->encoded_next = Encode(next);
    entry->shadow = ~entry->encoded_next;
  }
};

// The link stored at `slot`, checked: a next slot outside the span area of
// a super page, in another super page than `slot` (when
// `same_super_page`), or whose shadow does not match stops the process,
// after keeping the link and its shadow. 0 at the end of a list.
inline uintptr_t ReadFreeSlotLink(uintptr_t slot, uint32_t slot_size, bool same_super_page) {
  const FreeSlotEntry* entry = reinterpret_cast<const FreeSlotEntry*>(slot);
  const uint64_t encoded = entry->encoded_next;
  if (encoded == 0) return 0;
  const uintptr_t next = __builtin_bswap64(encoded);
  const uint64_t shadow = entry->shadow;
  const bool past_first_span_page = (next & kSuperPageOffsetMask & ~(kSpanPageSize - 1)) != 0;
  const bool same_page = !same_super_page || (slot ^ next) <= kSuperPageOffsetMask;
  if (__builtin_expect(!past_first_span_page || !same_page || shadow != ~encoded, 0)) {
    const DebugRecord first("first", encoded);
    KeepForCrashDump(first);
    const DebugRecord second("second", shadow);
    KeepForCrashDump(second);
    ReportFreeListCorruption(slot_size);
  }
  return next;
}

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_SLOT_SPAN_H_
