/*
 * Keeps a bucket's spans sorted by state and packs their bookkeeping into a few words. A bucket
 * must be initialised before its spans, which copy its raw size flag. RefillActiveSpan reads each
 * span's counts and free list to decide where it belongs; full spans end up on no list, known only
 * by a mark and the bucket's count.
 */
#include "base/allocator/slot_span.h"

namespace base::allocator {

namespace {

// All zero: no free list, no next span, no bucket, nothing allocated. The
// active head of a bucket that has no span points here, so the fast path
// needs no null test.
constinit SlotSpanRecord g_sentinel_span = {};

}  // namespace

SlotSpanRecord* GetSentinelSpan() { return &g_sentinel_span; }

void SizeBucket::Init(uint32_t size, bool raw_size_for_small_single_slot) {
  slot_size = size;
  reciprocal = SlotSizeReciprocal(size);
  active_head = GetSentinelSpan();
  empty_head = nullptr;
  decommitted_head = nullptr;
  // slots_per_span() works from the reciprocal and this page count, so both must be set before the
  // tests below; the assignment also clears the full count.
  pages_and_full_count = ChooseSpanPages(size);
  stores_raw_size = 0;
  if (size > kMaxMultiSlotSize) {
    // A large slot fills its span alone, and its span is whole pages.
    if (size % kSystemPageSize != 0 || slots_per_span() != 1) __builtin_trap();
    stores_raw_size = 1;
  } else if (raw_size_for_small_single_slot && size > 32768 && slots_per_span() == 1 &&
             system_pages_per_span() >= 5) {
    // The raw size goes into the span's second page record, and 5 system pages are the fewest that
    // occupy two span pages.
    stores_raw_size = 1;
  }
}

void SizeBucket::IncrementFullCount() {
  if (full_span_count() == kMaxFullSpans) __builtin_trap();
  pages_and_full_count += 1u << 8;
}

void SizeBucket::DecrementFullCount() {
  if (full_span_count() == 0) __builtin_trap();
  pages_and_full_count -= 1u << 8;
}

bool SizeBucket::RefillActiveSpan() {
  SlotSpanRecord* const sentinel = GetSentinelSpan();
  // The sentinel has nothing allocated and no free list, so the walk would file it as decommitted.
  if (active_head == sentinel) return false;
  if (!active_head) {
    active_head = sentinel;
    return false;
  }
  SlotSpanRecord* to_provision_head = nullptr;
  SlotSpanRecord* to_provision_tail = nullptr;
  SlotSpanRecord* chosen = nullptr;
  SlotSpanRecord* span = active_head;
  while (span) {
    SlotSpanRecord* const next = span->next;
    if (span->allocated_count() > 0) {
      if (span->free_list_head) {
        chosen = span;
        break;
      }
      if (span->unprovisioned_count() > 0) {
        span->next = nullptr;
        if (to_provision_tail) {
          to_provision_tail->next = span;
        } else {
          to_provision_head = span;
        }
        to_provision_tail = span;
      } else {
        span->set_marked_full(true);
        IncrementFullCount();
        span->next = nullptr;
      }
    } else if (span->free_list_head) {
      span->next = empty_head;
      empty_head = span;
    } else {
      span->next = decommitted_head;
      decommitted_head = span;
    }
    span = next;
  }
  if (chosen) {
    if (to_provision_head) {
      // The tail must take over the rest of the list before chosen->next is overwritten, or those
      // spans would be lost.
      to_provision_tail->next = chosen->next;
      chosen->next = to_provision_head;
    }
    active_head = chosen;
    return true;
  }
  if (to_provision_head) {
    // This head has no free list yet, so true does not promise a slot ready to pop.
    active_head = to_provision_head;
    return true;
  }
  active_head = sentinel;
  return false;
}

void SlotSpanRecord::Init(SizeBucket* owner) {
  free_list_head = nullptr;
  next = nullptr;
  bucket = owner;
  state = owner->stores_raw_size ? kRawSizeBit : 0;
  ring_position = 0;
}

// Record 3 lies 96 bytes into the metadata and maps to 48 KiB. The sentinel lies in no super
// page's metadata, so the result means nothing for it.
uintptr_t SlotSpanRecord::SpanStart() const {
  const uintptr_t record = reinterpret_cast<uintptr_t>(this);
  const uintptr_t super_page = SuperPageOf(record);
  const size_t index = (record - (super_page + kMetadataOffset)) / sizeof(SpanPageRecord);
  return super_page + index * kSpanPageSize;
}

uint64_t SlotSpanRecord::raw_size() const {
  uint64_t size;
  std::memcpy(&size, PageRecordOf(this)[1].span_bytes, sizeof(size));
  return size;
}

void SlotSpanRecord::set_raw_size(uint64_t size) {
  std::memcpy(PageRecordOf(this)[1].span_bytes, &size, sizeof(size));
}

size_t SlotSpanRecord::DirtyBytes() const {
  const size_t provisioned = bucket->slots_per_span() - unprovisioned_count();
  const size_t bytes = size_t{bucket->slot_size} * provisioned;
  // With 48-byte slots, 1024 per span and 900 unprovisioned, 124 * 48 = 5952 bytes round up to
  // 8192.
  return (bytes + kSystemPageSize - 1) & ~(kSystemPageSize - 1);
}

}  // namespace base::allocator
