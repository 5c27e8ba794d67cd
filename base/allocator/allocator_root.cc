/*
 * Turns requests into slots, and freed slots back into reusable memory, for one root. A request
 * becomes a bucket index and is served from the active span's free list; when that is empty,
 * TakeSlotSlow tries other spans, then carves one from a super page, committing pages as slots are
 * first needed. Free works back from the address alone to root and span, and OnStateChange moves a
 * span whose last slot has come back into the ring that delays its decommit. Free lists, span
 * counts and the ring change under the root's lock.
 */
#include "base/allocator/allocator_root.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/allocator_root_extensions.h"
#include "base/allocator/debug_record.h"
#include "base/allocator/oom.h"
#include "base/allocator/page_allocator.h"
#include "base/allocator/reservation_offset_table.h"

namespace base::allocator {

namespace {

constexpr size_t RoundUpToSystemPage(size_t bytes) {
  return (bytes + kSystemPageSize - 1) & ~(kSystemPageSize - 1);
}

constexpr uintptr_t RoundUpTo(uintptr_t value, size_t alignment) {
  return (value + alignment - 1) & ~(uintptr_t{alignment} - 1);
}

// The root that owns the super page of `address`.
AllocatorRoot* RootOf(uintptr_t address) { return ExtentOf(SuperPageOf(address))->root; }

// Stops the process unless `address` lies in one of the allocator's pools:
// memory from anywhere else (the system heap, the C runtime DLL's own
// allocations) has no metadata to read, and reading it anyway would corrupt
// whatever lies there. The regular pool, where everything of this library
// lives, costs one compare.
inline void CheckInPools(uintptr_t address) {
  if (__builtin_expect(IsInRegularPool(address), 1)) return;
  if (GetPoolOf(address) == kNoPool) __builtin_trap();
}

void* AsPointer(uintptr_t address) { return reinterpret_cast<void*>(address); }

}  // namespace

AllocatorRoot::AllocatorRoot(const AllocatorRootOptions& options) {
  // The members' initialisers have zeroed the root and set the decommit
  // shift and the ring size.
  lightweight_quarantine_capacity_ = LightweightQuarantineDefaultCapacity();
  Init(options);
}

void AllocatorRoot::Init(const AllocatorRootOptions& options) {
  SpinBlockLockScope hold(lock_);
  if (initialized_) return;
  ReservePools();

  // Any non-zero request gives mode 1, even a 2; mode 2 is entered later through
  // EnableScanQuarantine.
  quarantine_mode_ = options.quarantine_mode_request != 0 ? 1 : 0;
  thread_cache_ = options.thread_cache == 1;
  slot_ref_counts_ = options.slot_ref_counts == 1;
  use_third_pool_ = options.use_third_pool == 1 && g_third_pool_base != kNoPoolBase;
  lightweight_quarantine_ = options.lightweight_quarantine == 1;
  if (use_third_pool_ && slot_ref_counts_) __builtin_trap();
  if (slot_ref_counts_) extras_ = kSlotRefCountExtras;
  if (slot_ref_counts_ || use_third_pool_) RequireUnbuiltRootFeature();

  if (lightweight_quarantine_) {
    SetUpLightweightQuarantine(this, options.lightweight_quarantine_capacity);
  } else if (LightweightQuarantineIsSetUp(this)) {
    __builtin_trap();
  }

  SizeBucket& direct = buckets_[kDirectMapBucketIndex];
  std::memset(&direct, 0, sizeof(direct));
  // AllocWithFlags reads through active_head with no null test, so the direct-map bucket needs the
  // sentinel span to reach the slow path.
  direct.active_head = GetSentinelSpan();
  const bool raw_size_option = options.raw_size_for_small_single_slot == 1;
  for (size_t i = 0; i < kSizeClassCount; ++i) {
    buckets_[i].Init(BucketSlotSize(i), raw_size_option);
  }
  for (size_t i = kSizeClassCount; i < kDirectMapBucketIndex; ++i) {
    buckets_[i].Init(1, false);
    buckets_[i].active_head = nullptr;
  }

  EnsureThreadCacheKey();
  if (thread_cache_) InitThreadCache(this);
  initialized_ = 1;
}

RootMemoryTotals AllocatorRoot::MemoryTotals() const {
  RootMemoryTotals totals;
  totals.reserved_bytes = reserved_super_page_bytes() + reserved_direct_map_bytes();
  totals.allocated_bytes = allocated_bytes_;
  totals.committed_bytes = committed_bytes();
  return totals;
}

int AllocatorRoot::pool() const {
  if (use_third_pool_) return kThirdPool;
  return slot_ref_counts_ ? kGuardedPool : kRegularPool;
}

void AllocatorRoot::AddCommitted(uint64_t bytes) {
  const uint64_t now = committed_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  uint64_t max = max_committed_bytes_.load(std::memory_order_relaxed);
  // A failed exchange reloads max, so the loop ends with this value stored or a higher peak
  // already there: at 300 against 200, a rival's 250 brings another try and a rival's 400 ends it.
  while (now > max && !max_committed_bytes_.compare_exchange_weak(max, now, std::memory_order_relaxed)) {
  }
}

void AllocatorRoot::SubtractCommitted(uint64_t bytes) {
  committed_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

void* AllocatorRoot::AllocWithFlags(unsigned flags, size_t size, size_t span_alignment,
                                    bool* freshly_zeroed) {
  size_t raw_size = 0;
  // Size 0 becomes 1, so an empty request still gets a slot. Extras count toward the bucket
  // choice, and an overflow stops the process even when kAllocReturnNull is set.
  if (__builtin_add_overflow(size, size_t{extras_} + (size == 0 ? 1 : 0), &raw_size)) {
    __builtin_trap();
  }
  const size_t index = BucketIndexForSize(raw_size);
  if (quarantine_mode_ == 2) JoinScanIfRequested(this);
  if (thread_cache_ && span_alignment == kSpanPageSize) {
    if (void* slot = AllocFromThreadCache(this, index)) {
      if (freshly_zeroed) *freshly_zeroed = false;
      return slot;
    }
  }

  SizeBucket* const bucket = &buckets_[index];
  bool zeroed = false;
  uintptr_t slot = 0;
  {
    SpinBlockLockScope hold(lock_);
    SlotSpanRecord* span = bucket->active_head;
    slot = reinterpret_cast<uintptr_t>(span->free_list_head);
    if (__builtin_expect(slot != 0 && span_alignment == kSpanPageSize, 1)) {
      span->free_list_head =
          reinterpret_cast<void*>(ReadFreeSlotLink(slot, bucket->slot_size, true));
      span->set_allocated_count(span->allocated_count() + 1);
    } else {
      slot = reinterpret_cast<uintptr_t>(
          bucket->TakeSlotSlow(this, flags, raw_size, span_alignment, &span, &zeroed));
      if (!slot) return nullptr;
    }
    // Uses the span's own bucket, because the direct-map entry in buckets_ was zeroed by Init and
    // has slot size 0.
    AddAllocated(span->bucket->slot_size);
  }
  if (slot_ref_counts_) InitSlotRefCount(this, slot);
  if (quarantine_mode_ == 2) MarkSlotAllocatedForScan(this, slot);
  if (freshly_zeroed) *freshly_zeroed = zeroed;
  return reinterpret_cast<void*>(slot);
}

// Needs the lock held. Looks for a span in the active list, the empty list, the decommitted list
// and then new span pages. The chosen span becomes the active head and gives up one slot, from its
// free list or by provisioning. Direct mappings return before any of this.
void* SizeBucket::TakeSlotSlow(AllocatorRoot* root, unsigned flags, size_t raw_size,
                               size_t alignment, SlotSpanRecord** out_span, bool* freshly_zeroed) {
  *freshly_zeroed = false;
  SlotSpanRecord* span = nullptr;

  if (is_direct_map()) {
    if (flags & kAllocNoNewMemory) return nullptr;
    span = root->MapDirect(flags, raw_size, alignment);
    if (!span) {
      if (flags & kAllocReturnNull) return nullptr;
      // The lock is dropped so that code run by the report can take it. The report must not
      // return, as `span` is still null below.
      SpinBlockUnlockScope unlock(root->lock_);
      ReportAllocatorOutOfMemory(root->MemoryTotals(), raw_size);
    }
    *freshly_zeroed = true;
    const uintptr_t slot = reinterpret_cast<uintptr_t>(span->free_list_head);
    span->free_list_head = nullptr;
    span->set_allocated_count(1);
    *out_span = span;
    return reinterpret_cast<void*>(slot);
  }

  // An aligned request always gets a freshly carved span.
  if (alignment == kSpanPageSize) {
    if (RefillActiveSpan()) span = active_head;
    while (!span && empty_head) {
      SlotSpanRecord* candidate = empty_head;
      empty_head = candidate->next;
      if (!candidate->free_list_head) {
        // Decommitted while it waited on the empty list.
        candidate->next = decommitted_head;
        decommitted_head = candidate;
        continue;
      }
      candidate->next = nullptr;
      // Reverses what OnStateChange did when the span emptied. The span may keep its place in the
      // empty ring; Decommit sees that it is in use and leaves its memory alone.
      ExtentOf(SuperPageOf(reinterpret_cast<uintptr_t>(candidate)))->non_empty_spans++;
      root->empty_span_dirty_bytes_ -= candidate->DirtyBytes();
      span = candidate;
    }
    if (!span && decommitted_head) {
      if (flags & kAllocNoNewMemory) return nullptr;
      span = decommitted_head;
      decommitted_head = span->next;
      span->next = nullptr;
      span->free_list_head = nullptr;
      span->set_unprovisioned_count(slots_per_span());
      span->set_free_list_in_order(false);
      ExtentOf(SuperPageOf(reinterpret_cast<uintptr_t>(span)))->non_empty_spans++;
      *freshly_zeroed = true;
    }
  }
  if (!span) {
    if (flags & kAllocNoNewMemory) return nullptr;
    const size_t bytes = RoundUpTo(span_bytes(), kSpanPageSize);
    uintptr_t start = RoundUpTo(root->next_span_page_, alignment);
    // next_span_page_ is 0 until the root has a super page. When the span does not fit, the rest
    // of the current super page is given up, as AddSuperPage moves both bounds to the new one.
    if (root->next_span_page_ == 0 || start + bytes > root->span_pages_end_) {
      if (!root->AddSuperPage(this, flags, bytes)) return nullptr;
      start = RoundUpTo(root->next_span_page_, alignment);
      if (start + bytes > root->span_pages_end_) __builtin_trap();
    }
    const uintptr_t super_page = SuperPageOf(start);
    SpanPageRecord* const records = MetadataOf(super_page);
    // Alignment can leave a gap that belongs to no span. With 16 KiB span pages and 64 KiB
    // alignment, a cursor at 0x14000 moves to 0x20000, and the pages at 0x14000, 0x18000 and
    // 0x1C000 are marked.
    for (uintptr_t skipped = root->next_span_page_; skipped < start; skipped += kSpanPageSize) {
      records[SpanPageIndexOf(skipped)].page_flags |= SpanPageRecord::kSkippedBit;
    }
    root->next_span_page_ = start + bytes;
    const size_t first = SpanPageIndexOf(start);
    span = records[first].span();
    span->Init(this);
    const uint32_t slots = slots_per_span();
    if (slots > kMaxSlotsPerSpan) __builtin_trap();
    span->set_unprovisioned_count(slots);
    ExtentOf(super_page)->non_empty_spans++;
    for (size_t i = 0; i < bytes / kSpanPageSize; ++i) {
      // The low bits hold the page's distance from the span's first page, 0 to 3 for a span of
      // four, which leads from a later page's record back to the first.
      uint8_t& page_flags = records[first + i].page_flags;
      page_flags = static_cast<uint8_t>((page_flags & SpanPageRecord::kSkippedBit) |
                                        SpanPageRecord::kInSpanBit | i);
    }
    *freshly_zeroed = true;
  }

  if (span != active_head) {
    span->next = active_head == GetSentinelSpan() ? nullptr : active_head;
    active_head = span;
  }
  if (span->stores_raw_size()) span->set_raw_size(raw_size);
  *out_span = span;

  // With the free list empty, every provisioned slot is taken, so allocated_count is also the
  // index of the first unprovisioned one: with 3 slots of 48 bytes out, the next starts 144 bytes
  // into the span.
  if (!span->free_list_head) {
    // Provision: commit the pages of the first unprovisioned slot and put
    // every further slot that ends within them on the free list, in
    // address order.
    const uintptr_t slot = span->SpanStart() + uintptr_t{span->allocated_count()} * slot_size;
    // Rounding up skips a page that an earlier slot already had committed. With 4 KiB pages and
    // 48-byte slots, the first slot commits 0 to 4096 and yields 85 slots; the 86th starts at
    // 4080, so only 4096 to 8192 is committed for it.
    const uintptr_t commit_start = RoundUpTo(slot, kSystemPageSize);
    const uintptr_t commit_end = RoundUpTo(slot + slot_size, kSystemPageSize);
    if (commit_end > commit_start) {
      const size_t length = commit_end - commit_start;
      root->CountPageOperation();
      if (!TryCommitPages(AsPointer(commit_start), length, kPageReadWrite)) {
        // Empty spans give their pages back before one more try. If that fails too and null is
        // allowed, the span's slot counts are untouched, so a later request can try the same slot.
        root->DecommitAllEmptySpans();
        root->CountPageOperation();
        if (!TryCommitPages(AsPointer(commit_start), length, kPageReadWrite)) {
          if (flags & kAllocReturnNull) return nullptr;
          SpinBlockUnlockScope unlock(root->lock_);
          ReportCommitFailure(root->MemoryTotals(), slot_size);
        }
      }
      root->AddCommitted(length);
    }
    uint32_t provisioned = static_cast<uint32_t>((commit_end - slot) / slot_size);
    // The last page may have room for more slots than the span has left. The count includes the
    // slot being returned, so the loop below starts at 1.
    if (provisioned > span->unprovisioned_count()) provisioned = span->unprovisioned_count();
    span->set_allocated_count(span->allocated_count() + 1);
    span->set_unprovisioned_count(span->unprovisioned_count() - provisioned);
    uintptr_t previous = 0;
    for (uint32_t i = 1; i < provisioned; ++i) {
      const uintptr_t free_slot = slot + uintptr_t{i} * slot_size;
      FreeSlotEntry::Write(free_slot, 0);
      if (previous) {
        FreeSlotEntry::Write(previous, free_slot);
      } else {
        span->free_list_head = reinterpret_cast<void*>(free_slot);
      }
      previous = free_slot;
    }
    span->set_free_list_in_order(true);
    return reinterpret_cast<void*>(slot);
  }

  const uintptr_t slot = reinterpret_cast<uintptr_t>(span->free_list_head);
  span->free_list_head = reinterpret_cast<void*>(ReadFreeSlotLink(slot, slot_size, true));
  span->set_allocated_count(span->allocated_count() + 1);
  // Clears the link so that no list pointer reaches the caller; the rest of the slot keeps its old
  // bytes.
  std::memset(reinterpret_cast<void*>(slot), 0, sizeof(FreeSlotEntry));
  return reinterpret_cast<void*>(slot);
}

bool AllocatorRoot::AddSuperPage(SizeBucket* bucket, unsigned flags, size_t span_bytes) {
  const DebugRecord slot_size_record("slotsize", bucket->slot_size);
  KeepForCrashDump(slot_size_record);
  const DebugRecord span_size_record("spansize", span_bytes);
  KeepForCrashDump(span_size_record);

  const uintptr_t super_page = GetPoolManager().Reserve(pool(), next_super_page_, kSuperPageSize);
  if (!super_page) {
    if (flags & kAllocReturnNull) return false;
    SpinBlockUnlockScope unlock(lock_);
    ReportMappingFailure(MemoryTotals(), kSuperPageSize);
  }
  MarkSuperPageForBuckets(super_page);
  reserved_super_page_bytes_.fetch_add(kSuperPageSize, std::memory_order_relaxed);
  next_super_page_ = super_page + kSuperPageSize;
  // Mode 1 sets aside room for the state bitmap just as mode 2 does. The last span page of the
  // super page is never carved.
  next_span_page_ = super_page + kFirstSpanOffset + (quarantine_mode_ != 0 ? kStateBitmapBytes : 0);
  span_pages_end_ = super_page + kSuperPageSize - kSpanPageSize;

  CountPageOperation();
  SetPagesAccessOrDie(AsPointer(super_page + kMetadataOffset), kSystemPageSize, kPageReadWrite);
  if (slot_ref_counts_ && !use_third_pool_) {
    CountPageOperation();
    SetPagesAccessOrDie(AsPointer(super_page + kSideTableOffset), kSystemPageSize, kPageReadWrite);
  }

  SuperPageExtent* extent = ExtentOf(super_page);
  extent->root = this;
  extent->next = nullptr;
  extent->non_empty_spans = 0;
  extent->super_page_count = 1;
  if (current_extent_) {
    current_extent_->next = extent;
  } else {
    first_extent_ = extent;
  }
  current_extent_ = extent;

  if (quarantine_mode_ == 2) AddSuperPageForScan(this, super_page);
  return true;
}

void AllocatorRoot::Free(void* pointer) {
  if (!pointer) return;
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  CheckInPools(address);
  AllocatorRoot* const root = RootOf(address);
  SlotSpanRecord* const span = SpanOfAddress(address);

  // Either step can end the free early and keep the slot from reuse; ReturnSlot runs here only
  // when both let it through.
  if (root->quarantine_mode_ == 2 && QuarantineInsteadOfFree(root, address, span)) return;
  if (root->slot_ref_counts_ && !ReleaseOwnerReference(root, address, span)) return;
  root->ReturnSlot(address, span);
}

void AllocatorRoot::ReturnSlot(uintptr_t address, SlotSpanRecord* span) {
  // When the cache takes the slot, the counters below are left alone, matching AllocWithFlags,
  // which counts nothing for a slot from the cache.
  if (thread_cache_ && FreeToThreadCache(this, address, span)) return;

  void* const pointer = AsPointer(address);
  *reinterpret_cast<uint64_t*>(address) = 0;
  SpinBlockLockScope hold(lock_);
  allocated_bytes_ -= span->bucket->slot_size;
  // Freeing the slot at the head of the free list again is a double free.
  if (span->free_list_head == pointer) __builtin_trap();
  FreeSlotEntry::Write(address, reinterpret_cast<uintptr_t>(span->free_list_head));
  span->free_list_head = pointer;
  span->set_free_list_in_order(false);
  const uint32_t allocated = span->allocated_count();
  if (allocated == 0) __builtin_trap();
  span->set_allocated_count(allocated - 1);
  // Only a full span gaining a free slot, or the last slot coming back, changes the lists. For a
  // full span of 4 freed in a row, the first and fourth frees call OnStateChange, the others do
  // not.
  if (span->marked_full() || allocated == 1) span->OnStateChange();
}

size_t AllocatorRoot::GetUsableSize(void* pointer) {
  if (!pointer) return 0;
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  CheckInPools(address);
  const SlotSpanRecord* const span = SpanOfAddress(address);
  const size_t size = span->stores_raw_size() ? span->raw_size() : span->bucket->slot_size;
  return size - RootOf(address)->extras_;
}

// Unlike Free and GetUsableSize, this has no null test, so the caller must pass a real block.
bool AllocatorRoot::TryReallocInPlace(void* pointer, size_t new_size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  CheckInPools(address);
  AllocatorRoot* const root = RootOf(address);
  SlotSpanRecord* const span = SpanOfAddress(address);
  {
    SpinBlockLockScope hold(root->lock_);
    if (span->bucket->is_direct_map()) return root->ReallocDirectInPlace(span, new_size);
  }
  return root->ReallocBucketInPlace(pointer, span, new_size);
}

// Needs the lock held. A span with a single slot can go from full to empty in one call, so it is
// first put back at the head of the active list and then handled as empty.
void SlotSpanRecord::OnStateChange() {
  AllocatorRoot* const root = RootOf(reinterpret_cast<uintptr_t>(this));
  if (marked_full()) {
    set_marked_full(false);
    SlotSpanRecord* const head = bucket->active_head;
    next = head == GetSentinelSpan() ? nullptr : head;
    bucket->active_head = this;
    bucket->DecrementFullCount();
  }
  if (allocated_count() > 0) return;
  if (bucket->is_direct_map()) {
    root->UnmapDirect(this);
    return;
  }
  if (bucket->active_head == this) bucket->RefillActiveSpan();
  if (stores_raw_size()) set_raw_size(0);
  root->empty_span_dirty_bytes_ += DirtyBytes();
  ExtentOf(SuperPageOf(reinterpret_cast<uintptr_t>(this)))->non_empty_spans--;
  // A span that was reused and has emptied again keeps its old ring place, so it is not entered
  // twice.
  if (in_empty_ring()) return;
  root->PutInEmptyRing(this);
}

void AllocatorRoot::PutInEmptyRing(SlotSpanRecord* span) {
  const uint16_t position = empty_ring_position_;
  if (SlotSpanRecord* oldest = empty_ring_[position]) oldest->Decommit(this);
  empty_ring_[position] = span;
  // The low bit says the span is in the ring and the rest is its index: position 5 gives 11.
  // Position 127 gives 255, so the capacity cannot pass 128 while this is a byte.
  span->ring_position = static_cast<uint8_t>(position * 2 + 1);
  empty_ring_position_ = position + 1 == empty_ring_size_ ? 0 : position + 1;
  const uint64_t committed = committed_bytes();
  // With 80 MiB committed and a shift of 3, the limit is 10 MiB. At 12 MiB dirty, half is 6, so
  // the target is 6 MiB; at 30 MiB, half is 15 and the target is 10.
  if (empty_span_dirty_bytes_ > committed >> decommit_shift_) {
    const uint64_t by_share = committed >> decommit_shift_;
    const uint64_t by_half = empty_span_dirty_bytes_ / 2;
    DecommitEmptySpansTo(by_share < by_half ? by_share : by_half);
  }
}

void SlotSpanRecord::Decommit(AllocatorRoot* root) {
  const size_t index = ring_index();
  ring_position &= static_cast<uint8_t>(~1u);
  // A span in use again, or already decommitted, only loses its ring place. The null free list
  // left here is how TakeSlotSlow knows to move the span to the decommitted list.
  if (allocated_count() == 0 && free_list_head) {
    const size_t length = DirtyBytes();
    root->empty_span_dirty_bytes_ -= length;
    root->CountPageOperation();
    DecommitPagesOrDie(AsPointer(SpanStart()), length);
    root->SubtractCommitted(length);
    free_list_head = nullptr;
    set_unprovisioned_count(0);
    set_free_list_in_order(false);
  }
  root->empty_ring_[index] = nullptr;
}

void AllocatorRoot::DecommitEmptySpansTo(uint64_t target) {
  // The cursor marks the next entry to be overwritten, so the walk starts with the oldest and
  // reaches the newest last; unused entries are null and skipped.
  size_t index = empty_ring_position_;
  for (size_t step = 0; step < kEmptyRingCapacity && empty_span_dirty_bytes_ > target; ++step) {
    if (SlotSpanRecord* span = empty_ring_[index]) span->Decommit(this);
    index = index + 1 == kEmptyRingCapacity ? 0 : index + 1;
  }
}

void AllocatorRoot::DecommitAllEmptySpans() {
  size_t index = empty_ring_position_;
  for (size_t step = 0; step < kEmptyRingCapacity && empty_span_dirty_bytes_ != 0; ++step) {
    if (SlotSpanRecord* span = empty_ring_[index]) span->Decommit(this);
    index = index + 1 == kEmptyRingCapacity ? 0 : index + 1;
  }
}

namespace {

constinit INIT_ONCE g_internal_root_once = INIT_ONCE_STATIC_INIT;
alignas(AllocatorRoot) constinit unsigned char g_internal_root_storage[sizeof(AllocatorRoot)] = {};

BOOL CALLBACK CreateInternalRoot(INIT_ONCE*, void*, void** context) {
  *context = new (g_internal_root_storage) AllocatorRoot(AllocatorRootOptions{});
  return TRUE;
}

}  // namespace

AllocatorRoot* GetInternalRoot() {
  // One thread runs the constructor while others wait; each call gets the pointer back through the
  // once-object's context.
  void* root = nullptr;
  ::InitOnceExecuteOnce(&g_internal_root_once, &CreateInternalRoot, nullptr, &root);
  return static_cast<AllocatorRoot*>(root);
}

void* InternalAlloc(size_t size) { return GetInternalRoot()->Alloc(size); }

// The owning root is found from the address, so GetInternalRoot is not needed.
void InternalFree(void* address) { AllocatorRoot::Free(address); }

}  // namespace base::allocator
