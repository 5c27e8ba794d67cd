/*
 * Locates a slot's count word, finds the slot around an address, and handles the owner's share of
 * the count. The word's place follows from the exact slot start and slot size, which
 * FindSlotOfAddress recovers from an interior address. InitSlotRefCount overwrites the whole word,
 * so it must run before any reference is taken.
 */
#include "base/allocator/slot_ref_count.h"

#include "base/allocator/allocator_hooks.h"
#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_root_extensions.h"
#include "base/allocator/oom.h"
#include "base/allocator/reservation_offset_table.h"
#include "base/allocator/slot_span.h"

namespace base::allocator {

std::atomic<uint32_t>* SlotRefCountWord(uintptr_t slot_start, size_t slot_size) {
  if ((slot_start & (kSystemPageSize - 1)) != 0) {
    return reinterpret_cast<std::atomic<uint32_t>*>(slot_start + slot_size - kSlotRefCountExtras);
  }
  const uintptr_t super_page = SuperPageOf(slot_start);
  const uintptr_t page_index = (slot_start - super_page) / kSystemPageSize;
  // Each system page has 8 bytes here, so the 512 pages of a super page fill one 4 KiB page; a
  // slot 16 KiB in has index 4 and its word at byte 32.
  return reinterpret_cast<std::atomic<uint32_t>*>(super_page + kSideTableOffset + 8 * page_index);
}

SlotOfAddress FindSlotOfAddress(uintptr_t address) {
  const uint16_t entry = ReservationOffsetEntry(address);
  const uintptr_t super_page = SuperPageOf(address);
  if (entry == kOffsetTagNormalBuckets) {
    SlotSpanRecord* const span = SpanOfAddress(address);
    const uintptr_t span_start = span->SpanStart();
    const uint64_t reciprocal = span->bucket->reciprocal;
    const size_t slot_size = span->bucket->slot_size;
    // An address 100 bytes into a span of 48-byte slots gives index 2, a slot start at byte 96.
    const uintptr_t index = ((address - span_start) * reciprocal) >> kReciprocalShift;
    return {span_start + slot_size * index, span, slot_size};
  }
  if (entry == kOffsetTagNotInUse) __builtin_trap();
  // A direct mapping: the reservation starts `entry` super pages earlier;
  // span page record 1 leads to the slot's record.
  const uintptr_t reservation = super_page - uintptr_t{entry} * kSuperPageSize;
  SpanPageRecord* const records = MetadataOf(reservation);
  // The field counts forward here, while SpanOfAddress counts back: a value of 3 picks record 4, a
  // slot start 64 KiB into the reservation.
  const size_t index = 1 + (records[1].page_flags & SpanPageRecord::kOffsetMask);
  SlotSpanRecord* const span = records[index].span();
  return {reservation + kSpanPageSize * index, span, span->bucket->slot_size};
}

void InitSlotRefCount(AllocatorRoot* root, uintptr_t slot) {
  SlotSpanRecord* const span = SpanOfAddress(slot);
  (void)root;
  SlotRefCountWord(slot, span->bucket->slot_size)->store(kSlotRefOwnerBit,
                                                         std::memory_order_relaxed);
}

bool ReleaseOwnerReference(AllocatorRoot* root, uintptr_t slot, SlotSpanRecord* span) {
  const size_t slot_size = span->bucket->slot_size;
  std::atomic<uint32_t>* const word = SlotRefCountWord(slot, slot_size);
  uint32_t old = word->load(std::memory_order_relaxed);
  // References remain: poison what the owner leaves behind, so that a use
  // through a remaining pointer reads 0xEF instead of live-looking data.
  if ((old & kSlotRefLow30Bits) != kSlotRefOwnerBit) FillFreedSlot(root, span, slot);
  do {
    // A failed exchange reloads old, so the owner bit is tested again on each new value.
    if (!(old & kSlotRefOwnerBit)) ReportSlotRefCountCorruption(old);
  } while (!word->compare_exchange_weak(old, old & ~kSlotRefOwnerBit, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
  // old is the word before the exchange: 1 means no references, 5 means two.
  if ((old & kSlotRefCountMask) == 0) return true;
  root->AddQuarantined(slot_size);
  return false;
}

}  // namespace base::allocator
