// Direct mappings: requests above the largest bucket get a reservation of
// their own, a whole number of super pages from the root's pool:
//   R to R + 4 KiB guard; R + 4 KiB metadata; R + 8 KiB side table (guarded
//   pool only); R + 12 KiB guard; the slot at R + the span alignment.
// Only the slot's pages are committed. The metadata page holds the
// SuperPageExtent (only its root is used), then, from the record of the
// slot's span page on, the SlotSpanRecord, the raw size, the mapping's own
// SizeBucket and its DirectMapRecord.
//
// Also the two in-place reallocation checks.
#include <cstring>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_root_extensions.h"
#include "base/allocator/oom.h"
#include "base/allocator/page_allocator.h"
#include "base/allocator/reservation_offset_table.h"

namespace base::allocator {

namespace {

// The largest raw size a direct mapping serves: its slot size is kept in 32
// bits.
constexpr size_t kMaxDirectMappedSize = 0x7FE00000;

constexpr size_t RoundUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The mapping's bucket and record, right after the raw size's record.
struct DirectMapMetadata {
  SizeBucket bucket;
  DirectMapRecord record;
};

DirectMapMetadata* MetadataOfSpan(SlotSpanRecord* span) {
  return reinterpret_cast<DirectMapMetadata*>(PageRecordOf(span) + 2);
}

size_t RawSizeFor(size_t size, uint32_t extras) { return size + extras + (size == 0 ? 1 : 0); }

void* AsPointer(uintptr_t address) { return reinterpret_cast<void*>(address); }

}  // namespace

SlotSpanRecord* AllocatorRoot::MapDirect(unsigned flags, size_t raw_size, size_t alignment) {
  if (raw_size > kMaxDirectMappedSize) {
    if (flags & kAllocReturnNull) return nullptr;
    lock_.Release();
    ReportTooLargeAllocation(raw_size);
  }
  // Reservation and commits run without the root's lock, so that the pool
  // and the system calls do not hold up the root's other users.
  lock_.Release();
  const size_t reservation_size = RoundUp(raw_size + alignment + kSpanPageSize, kSuperPageSize);
  const uintptr_t start = GetPoolManager().Reserve(pool(), 0, reservation_size);
  if (!start) {
    if (flags & kAllocReturnNull) {
      lock_.Acquire();
      return nullptr;
    }
    ReportMappingFailure(MemoryTotals(), reservation_size);
  }
  reserved_direct_map_bytes_.fetch_add(reservation_size, std::memory_order_relaxed);
  CountPageOperation();
  SetPagesAccessOrDie(AsPointer(start + kMetadataOffset), kSystemPageSize, kPageReadWrite);
  if (pool() == kGuardedPool) {
    CountPageOperation();
    SetPagesAccessOrDie(AsPointer(start + kSideTableOffset), kSystemPageSize, kPageReadWrite);
  }
  MarkDirectMapReservation(start, reservation_size);
  ExtentOf(start)->root = this;

  SpanPageRecord* const records = MetadataOf(start);
  const size_t slot_index = alignment / kSpanPageSize;
  if (slot_index > 1) {
    // An aligned mapping: span page 1 points forward to the slot's record.
    if (records[1].page_flags & SpanPageRecord::kInSpanBit) __builtin_trap();
    records[1].page_flags = static_cast<uint8_t>(SpanPageRecord::kSkippedBit | (slot_index - 1));
  }
  records[slot_index].page_flags |= SpanPageRecord::kInSpanBit;
  records[slot_index + 1].page_flags = static_cast<uint8_t>(
      (records[slot_index + 1].page_flags & (SpanPageRecord::kInSpanBit | SpanPageRecord::kSkippedBit)) |
      SpanPageRecord::kInSpanBit | 1);

  SlotSpanRecord* const span = records[slot_index].span();
  DirectMapMetadata* const metadata = MetadataOfSpan(span);
  const uint32_t slot_size = static_cast<uint32_t>(RoundUp(raw_size, kSystemPageSize));
  std::memset(&metadata->bucket, 0, sizeof(metadata->bucket));
  metadata->bucket.slot_size = slot_size;
  metadata->bucket.stores_raw_size = 1;
  span->Init(&metadata->bucket);
  span->set_raw_size(raw_size);

  const uintptr_t slot = start + alignment;
  CountPageOperation();
  if (!TryCommitPages(AsPointer(slot), slot_size, kPageReadWrite)) {
    lock_.Acquire();
    DecommitAllEmptySpans();
    lock_.Release();
    CountPageOperation();
    if (!TryCommitPages(AsPointer(slot), slot_size, kPageReadWrite)) {
      if (!(flags & kAllocReturnNull)) ReportCommitFailure(MemoryTotals(), slot_size);
      CountPageOperation();
      ReleaseDirectReservation(start, reservation_size, pool());
      reserved_direct_map_bytes_.fetch_sub(reservation_size, std::memory_order_relaxed);
      lock_.Acquire();
      return nullptr;
    }
  }
  AddCommitted(slot_size);

  FreeSlotEntry::Write(slot, 0);
  span->free_list_head = reinterpret_cast<void*>(slot);
  span->set_free_list_in_order(false);

  DirectMapRecord* const record = &metadata->record;
  record->bucket = &metadata->bucket;
  record->reservation_size = reservation_size;
  record->alignment_offset = alignment - kSpanPageSize;
  record->previous = nullptr;
  lock_.Acquire();
  record->next = direct_map_head_;
  if (direct_map_head_) direct_map_head_->previous = record;
  direct_map_head_ = record;
  return span;
}

void AllocatorRoot::UnmapDirect(SlotSpanRecord* span) {
  DirectMapRecord* const record = &MetadataOfSpan(span)->record;
  if (record->previous) {
    record->previous->next = record->next;
  } else {
    direct_map_head_ = record->next;
  }
  if (record->next) record->next->previous = record->previous;
  const uintptr_t start = SuperPageOf(reinterpret_cast<uintptr_t>(span));
  const uint64_t reservation_size = record->reservation_size;
  SubtractCommitted(span->bucket->slot_size);
  reserved_direct_map_bytes_.fetch_sub(reservation_size, std::memory_order_relaxed);
  lock_.Release();
  CountPageOperation();
  ReleaseDirectReservation(start, reservation_size, pool());
  lock_.Acquire();
}

bool AllocatorRoot::ReallocDirectInPlace(SlotSpanRecord* span, size_t new_size) {
  if (new_size > kMaxDirectMappedSize) return false;
  DirectMapRecord* const record = &MetadataOfSpan(span)->record;
  const size_t raw_size = RawSizeFor(new_size, extras_);
  const uint64_t current = record->reservation_size;
  const uint64_t needed = RoundUp(raw_size + 2 * kSpanPageSize, kSuperPageSize);
  // Neither beyond the reservation nor below 80% of it.
  if (needed > current || needed / kSystemPageSize * 5 < current / kSystemPageSize * 4) return false;
  const size_t new_slot_size = RoundUp(raw_size, kSystemPageSize);
  if (new_slot_size <= kMaxBucketedSize) return false;

  SizeBucket* const bucket = span->bucket;
  const size_t old_slot_size = bucket->slot_size;
  const uintptr_t slot = span->SpanStart();
  if (new_slot_size < old_slot_size) {
    CountPageOperation();
    DecommitPagesOrDie(AsPointer(slot + new_slot_size), old_slot_size - new_slot_size);
    SubtractCommitted(old_slot_size - new_slot_size);
  } else if (new_slot_size > old_slot_size) {
    if (new_slot_size > current - record->alignment_offset - 2 * kSpanPageSize) return false;
    const size_t added = new_slot_size - old_slot_size;
    CountPageOperation();
    if (!TryCommitPages(AsPointer(slot + old_slot_size), added, kPageReadWrite)) {
      DecommitAllEmptySpans();
      if (!TryCommitPages(AsPointer(slot + old_slot_size), added, kPageReadWrite)) {
        lock_.Release();
        ReportCommitFailure(MemoryTotals(), new_slot_size);
      }
    }
    AddCommitted(added);
  }
  allocated_bytes_ -= old_slot_size;
  AddAllocated(new_slot_size);
  span->set_raw_size(raw_size);
  bucket->slot_size = static_cast<uint32_t>(new_slot_size);
  if (thread_cache_) RecordThreadCacheReallocation();
  return true;
}

bool AllocatorRoot::ReallocBucketInPlace(void*, SlotSpanRecord* span, size_t new_size) {
  if (new_size > kMaxDirectMappedSize) return false;
  const size_t raw_size = RawSizeFor(new_size, extras_);
  const size_t index = BucketIndexForSize(raw_size);
  size_t slot_size = 0;
  if (index == kDirectMapBucketIndex) {
    slot_size = raw_size > kMaxDirectMappedSize ? raw_size : RoundUp(raw_size, kSystemPageSize);
  } else {
    slot_size = BucketSlotSize(index);
  }
  if (slot_size != span->bucket->slot_size) return false;
  if (span->stores_raw_size()) span->set_raw_size(raw_size);
  if (thread_cache_) RecordThreadCacheReallocation();
  return true;
}

}  // namespace base::allocator
