/*
 * Runs one conservative mark and sweep over the quarantined slots of a fixed snapshot of super
 * pages. RunFromScanner takes the task through its phases in order, while other threads may enter
 * RunFromMutator to share the clear, unprotect and scan worklists. Candidate words reach
 * TryMarkSlot through ScanVisitor and are filtered by card, then span metadata, then the slot's
 * two state bits. The sweep runs on the scanner alone, after the joined threads have left.
 * Participants share the card table, the state bitmaps and the scheduler's fields, so each phase
 * relies on the one before it being complete.
 */
#include "base/allocator/starscan/pcscan_task.h"

#include <cstring>
#include <new>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/allocator_base/fast_random.h"
#include "base/allocator/allocator_root.h"
#include "base/allocator/page_allocator.h"
#include "base/allocator/slot_span.h"
#include "base/allocator/stack_top_registry.h"
#include "base/allocator/starscan/pcscan.h"
#include "base/allocator/starscan/scan_loop.h"
#include "base/allocator/starscan/stack_scan.h"
#include "base/allocator/thread_cache.h"

namespace base::allocator {

namespace {

// One card byte stands for 2^13 = 8192 bytes, so 0x200000 cards cover 16 GiB of pool and the table
// itself takes 2 MiB.
constexpr size_t kCardShift = 13;
constexpr size_t kCardCount = 0x200000;
// Each 16-byte granule has a 2-bit state, so a 64-bit word holds 32 states and covers 512 bytes;
// 4096 words cover 2 MiB.
constexpr size_t kBitmapWords = kStateBitmapBytes / sizeof(uint64_t);  // 4096
constexpr size_t kGranulesPerWord = 32;
constexpr uintptr_t kFirstScannedOffset = 0xC000;
constexpr uintptr_t kLastScannedOffset = 0x1F8000;
constexpr uint32_t kSlotByScanThreshold = 1024;

using Context = ScanStatsCollector::Context;

// Adapts TryMarkSlot to the plain callback that ScanWords takes. The context must be the
// PCScanTask itself.
size_t VisitWord(void* context, uintptr_t word) {
  return static_cast<PCScanTask*>(context)->TryMarkSlot(word);
}

// The slot's bytes as the clear phase and the sweep count them.
size_t SlotBytes(const SlotSpanRecord* span) {
  return span->stores_raw_size() ? span->raw_size() : span->bucket->slot_size;
}

// Sets the cards of [slot, slot + size) to `value`: every card the slot
// touches, so that a word pointing into any part of it passes the card test.
void SetCards(uintptr_t slot, size_t size, uint8_t value) {
  // With size 0, slot + size - 1 would be the byte before the slot and could fall in the previous
  // card.
  if (size == 0) return;
  uint8_t* first = CardOf(slot);
  // The last byte, not the end, picks the last card. A slot at pool offset 0x5FF0 with size 0x20
  // ends at 0x600F and sets cards 2 and 3; one ending exactly at 0x6000 sets only card 2.
  uint8_t* last = CardOf(slot + size - 1);
  for (uint8_t* card = first; card <= last; ++card) *card = value;
}

}  // namespace

uint8_t* CardOf(uintptr_t address) {
  // Pool offset 0x123450 gives card 0x91. An address below the pool wraps to a huge unsigned
  // offset, so the single comparison below stops addresses on either side of the pool.
  const size_t index = (address - g_regular_pool_base) >> kCardShift;
  if (index >= kCardCount) __builtin_trap();
  return reinterpret_cast<uint8_t*>(g_regular_pool_base) + index;
}

void CommitCardTable() {
  CommitPagesOrDie(reinterpret_cast<void*>(g_regular_pool_base), kCardCount, kPageReadWrite);
}

void DecommitCardTable() {
  DecommitPagesOrDie(reinterpret_cast<void*>(g_regular_pool_base), kCardCount);
}

std::atomic<uint64_t>* GetStateBitmap(uintptr_t address) {
  // The card is a cheap first filter that spares most words the metadata lookup. It is coarse: a
  // marked card may also hold slots that are not quarantined, so the caller must still check the
  // slot's own state.
  if (*CardOf(address) != 1) return nullptr;
  if (GetPoolOf(address) == kNoPool) __builtin_trap();
  return reinterpret_cast<std::atomic<uint64_t>*>(SuperPageOf(address) + kFirstSpanOffset);
}

SlotStartAndSize FindSlotStartAndSize(uintptr_t address) {
  SpanPageRecord* record = &MetadataOf(SuperPageOf(address))[SpanPageIndexOf(address)];
  if (!(record->page_flags & SpanPageRecord::kInSpanBit)) return {0, 0};
  // A page inside a span stores its distance from the span's first page. Stepping back by it
  // reaches the one record that describes the span.
  SlotSpanRecord* const span = (record - (record->page_flags & SpanPageRecord::kOffsetMask))->span();
  if (!span->bucket) return {0, 0};
  const uintptr_t start = span->SpanStart();
  const uint32_t slot_size = span->bucket->slot_size;
  // Multiplying by the bucket's reciprocal and shifting stands in for a division by the slot size.
  // With 48-byte slots, an address 100 bytes into the span gives index 2 and start + 96, so
  // interior pointers resolve to their slot.
  const uint64_t index = ((address - start) * span->bucket->reciprocal) >> kReciprocalShift;
  return {start + slot_size * index, slot_size};
}

size_t GatherScanAreas(uintptr_t super_page, ScanArea* areas) {
  AllocatorRoot* const root = ExtentOf(super_page)->root;
  // The lock keeps the spans still only while the areas are collected. Callers read or unprotect
  // the memory after it is released, working from the copied areas.
  SpinBlockLockScope hold(root->lock());
  const size_t wanted = ExtentOf(super_page)->non_empty_spans;
  size_t count = 0;
  SpanPageRecord* const records = MetadataOf(super_page);
  size_t index = kFirstScannedOffset / kSpanPageSize;
  const size_t last = kLastScannedOffset / kSpanPageSize;
  // Stops as soon as the known number of non-empty spans has been found, so a sparsely used super
  // page is not walked to its end.
  while (count < wanted && index <= last) {
    SpanPageRecord& record = records[index];
    const bool in_span = record.page_flags & SpanPageRecord::kInSpanBit;
    if (!in_span) {
      ++index;
      continue;
    }
    // The walk moves from span start to span start, so it expects offset 0 here; anything else
    // ends it.
    if ((record.page_flags & SpanPageRecord::kOffsetMask) != 0) break;
    SlotSpanRecord* const span = record.span();
    const SizeBucket* const bucket = span->bucket;
    // Quarantined slots still count as allocated until the sweep subtracts them, so a span holding
    // nothing else is included too.
    if (span->allocated_count() > 0) {
      // Callers pass arrays of exactly kMaxScanAreas entries, so one more would write past the
      // end.
      if (count == kMaxScanAreas) __builtin_trap();
      // Never-provisioned slots at the end of the span are left out. With 32-byte slots, 128 per
      // span and 28 unprovisioned, the length is 3200 bytes, stored as 400 units of 8.
      const uint64_t length =
          span->stores_raw_size()
              ? span->raw_size()
              : uint64_t{bucket->slot_size} * (bucket->slots_per_span() - span->unprovisioned_count());
      areas[count++] = {static_cast<uint32_t>(index * kSpanPageSize / 8),
                        static_cast<uint32_t>(length / 8), bucket->slot_size / 8};
    }
    index += SpanPagesForSystemPages(bucket->system_pages_per_span());
  }
  return count;
}

size_t ScanVisitor::Run(uintptr_t begin, uintptr_t end) {
  const size_t found = ScanWords(vector_level_, begin, end, g_regular_pool_base, &VisitWord, task_);
  found_bytes_ += found;
  return found;
}

size_t ScanStackRange(ScanVisitor* visitor, uintptr_t position, uintptr_t stack_top) {
  // Widens the range to 32-byte boundaries rather than trimming it, so no word in it is missed:
  // 0x1008 to 0x1FF8 becomes 0x1000 to 0x2000.
  const uintptr_t begin = position & ~uintptr_t{31};
  const uintptr_t end = (stack_top + 31) & ~uintptr_t{31};
  if (begin >= end) __builtin_trap();
  const size_t found = visitor->Run(begin, end);
  // The bytes go straight into the task's stats here, so a caller must not add the visitor's
  // found_bytes() as well.
  visitor->task()->stats().AddSurvivedBytes(found);
  return found;
}

PCScanTask* PCScanTask::Create(PCScan& pcscan, PCScanScheduler& scheduler, uint64_t epoch,
                               uint64_t quarantine_size_at_start) {
  void* storage = InternalAlloc(sizeof(PCScanTask));
  return new (storage) PCScanTask(pcscan, scheduler, epoch, quarantine_size_at_start);
}

PCScanTask::PCScanTask(PCScan& pcscan, PCScanScheduler& scheduler, uint64_t epoch,
                       uint64_t quarantine_size_at_start)
    : epoch_(epoch),
      stats_(pcscan.process_name(), quarantine_size_at_start),
      ignore_references_(pcscan.ignore_references() ? 1 : 0),
      scheduler_(&scheduler),
      pcscan_(&pcscan) {
  // The card table is written by the clear phase and read by the scan;
  // nothing else commits the pool's first super page. Tasks never overlap
  // (the scan state admits one at a time), and each gives the table back
  // when it finishes.
  CommitCardTable();
  snapshot_ = new (InternalAlloc(sizeof(PCScanSnapshot))) PCScanSnapshot();
  const bool unprotect = pcscan.write_protector() && pcscan.write_protector()->IsEnabled();
  ::AcquireSRWLockExclusive(pcscan.roots_lock());
  // The entry lists are complete once the constructor ends; afterwards only their flags change.
  // That lets participants index them without a lock. Super pages registered later are not part of
  // this task.
  for (const auto& [root, super_pages] : pcscan.scannable_roots()) {
    for (const uintptr_t super_page : super_pages) {
      snapshot_->clear.entries.push_back({super_page, 0, 0});
      snapshot_->scan.entries.push_back({super_page, 0, 0});
      if (unprotect) snapshot_->unprotect.entries.push_back({super_page, 0, 0});
      snapshot_->sweep.entries.push_back({super_page, 0, 0});
    }
  }
  // Non-scannable roots get no scan entry: their slots are cleared and swept, but pointers stored
  // in them keep nothing alive.
  for (const auto& [root, super_pages] : pcscan.non_scannable_roots()) {
    for (const uintptr_t super_page : super_pages) {
      snapshot_->clear.entries.push_back({super_page, 0, 0});
      if (unprotect) snapshot_->unprotect.entries.push_back({super_page, 0, 0});
      snapshot_->sweep.entries.push_back({super_page, 0, 0});
    }
  }
  ::ReleaseSRWLockExclusive(pcscan.roots_lock());
}

PCScanTask::~PCScanTask() {
  snapshot_->~PCScanSnapshot();
  InternalFree(snapshot_);
}

void PCScanTask::Release() {
  // Acquire-release ordering makes the other holders' writes visible to the thread that drops the
  // last reference and destroys the task. A caller must not touch the task after giving up its
  // reference.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~PCScanTask();
  InternalFree(this);
}

template <typename Process>
void PCScanTask::RunWorklist(Worklist& list, Process process) {
  if (list.done.load(std::memory_order_acquire)) return;
  auto& entries = list.entries;
  const size_t length = entries.size();
  std::vector<size_t, InternalAllocator<size_t>> claimed_elsewhere;
  if (length != 0) {
    // Random starts spread the participants over the list; with 5 entries and start 3 the order is
    // 3, 4, 0, 1, 2.
    const size_t start = static_cast<size_t>(AllocRandRange(length));
    for (size_t step = 0; step < length; ++step) {
      const size_t i = (start + step) % length;
      WorklistEntry& entry = entries[i];
      // The flags are plain bytes used through atomic builtins because a std::atomic member would
      // make the entry immovable, and the vector could not grow.
      if (__atomic_load_n(&entry.done, __ATOMIC_ACQUIRE)) continue;
      if (__atomic_exchange_n(&entry.claimed, 1, __ATOMIC_ACQ_REL)) {
        claimed_elsewhere.push_back(i);
        continue;
      }
      process(entry.super_page);
      __atomic_store_n(&entry.done, 1, __ATOMIC_RELEASE);
    }
    // What another participant claimed and has not finished is done again
    // here: every step gives the same result when repeated.
    for (const size_t i : claimed_elsewhere) {
      WorklistEntry& entry = entries[i];
      if (__atomic_load_n(&entry.done, __ATOMIC_ACQUIRE)) continue;
      process(entry.super_page);
      __atomic_store_n(&entry.done, 1, __ATOMIC_RELEASE);
    }
  }
  // By now this thread has either processed each entry or seen it done, so returning means the
  // whole phase is complete without waiting for a stalled participant. Latecomers then skip the
  // list; an empty list is marked done too.
  list.done.store(true, std::memory_order_release);
}

void PCScanTask::ClearQuarantinedSlotsInSuperPage(uintptr_t super_page) {
  // With clear_at_free set the memory is left alone here, but the cards are still set, since
  // TryMarkSlot rejects words whose card is unmarked.
  const bool clear = !scheduler_->clear_at_free;
  const std::atomic<uint64_t>* bitmap =
      reinterpret_cast<std::atomic<uint64_t>*>(super_page + kFirstSpanOffset);
  for (size_t word = 0; word < kBitmapWords; ++word) {
    const uint64_t value = bitmap[word].load(std::memory_order_relaxed);
    if (value == 0) continue;
    for (size_t granule = 0; granule < kGranulesPerWord; ++granule) {
      const uint64_t state = (value >> (2 * granule)) & 3;
      // Both quarantine values are handled, so slots that survived earlier scans are covered
      // whichever parity they carry.
      if (state != 1 && state != 2) continue;
      // Turns a bitmap position back into an address: word 3, granule 5 lies 3 * 512 + 5 * 16 =
      // 1616 bytes into the super page.
      const uintptr_t slot = super_page + 512 * word + 16 * granule;
      const SlotSpanRecord* const span = SpanOfAddress(slot);
      const size_t size = SlotBytes(span) - ExtentOf(super_page)->root->extras();
      if (clear) std::memset(reinterpret_cast<void*>(slot), 0, size);
      SetCards(slot, size, 1);
    }
  }
}

void PCScanTask::ClearQuarantine() {
  RunWorklist(snapshot_->clear,
              [this](uintptr_t super_page) { ClearQuarantinedSlotsInSuperPage(super_page); });
}

void PCScanTask::ScanSuperPage(ScanVisitor& visitor, uintptr_t super_page) {
  ScanArea areas[kMaxScanAreas];
  const size_t count = GatherScanAreas(super_page, areas);
  ScanWriteProtector* const protector = pcscan_->write_protector();
  for (size_t i = 0; i < count; ++i) {
    const uintptr_t begin = super_page + uintptr_t{areas[i].offset} * 8;
    const uintptr_t end = begin + uintptr_t{areas[i].length} * 8;
    const size_t slot_size = size_t{areas[i].slot_size} * 8;
    if (protector && protector->IsEnabled()) {
      // The length is rounded up to whole 4 KiB pages, so 5000 bytes become 8192.
      protector->UnprotectPages(begin, (uintptr_t{areas[i].length} * 8 + 4095) & ~uintptr_t{4095});
    }
    // Large slots are checked one by one, and only those in state 3, neither swept (0) nor
    // quarantined (1 or 2), are read. Smaller slots are read as one run, where a lookup per slot
    // would save little.
    if (slot_size >= kSlotByScanThreshold) {
      for (uintptr_t slot = begin; slot < end; slot += slot_size) {
        if (ScanStateOf(slot) != 3) continue;
        // Clipping matters for a span that stores a raw size: with 20480-byte slots and a raw size
        // of 18000, only 18000 bytes are read.
        visitor.Run(slot, slot + slot_size < end ? slot + slot_size : end);
      }
    } else {
      visitor.Run(begin, end);
    }
  }
}

void PCScanTask::ScanHeap() {
  ScanVisitor visitor(pcscan_->vector_level(), this);
  RunWorklist(snapshot_->scan,
              [this, &visitor](uintptr_t super_page) { ScanSuperPage(visitor, super_page); });
  // Each participant adds its own total once. The totals do not overlap, because TryMarkSlot
  // returns a slot's size only to the call that moved it.
  stats_.AddSurvivedBytes(visitor.found_bytes());
}

void PCScanTask::ScanStack() {
  if (!pcscan_->scan_stacks()) return;
  void* stack_top = StackTopRegistry::Get().GetCurrentThreadStackTop();
  // A thread that never registered its stack top has no known upper bound to scan to, so its stack
  // is skipped.
  if (!stack_top) return;
  ScanVisitor visitor(pcscan_->vector_level(), this);
  PushRegistersAndScanStack(&stack_top, &visitor);
}

void PCScanTask::UnprotectSuperPage(uintptr_t super_page) {
  ScanArea areas[kMaxScanAreas];
  const size_t count = GatherScanAreas(super_page, areas);
  for (size_t i = 0; i < count; ++i) {
    pcscan_->write_protector()->UnprotectPages(
        super_page + uintptr_t{areas[i].offset} * 8,
        (uintptr_t{areas[i].length} * 8 + 4095) & ~uintptr_t{4095});
  }
}

void PCScanTask::UnprotectPages() {
  ScanWriteProtector* const protector = pcscan_->write_protector();
  // UnprotectSuperPage uses the protector without a null check and relies on this test. The
  // worklist was filled only if protection was enabled when the task was built.
  if (!protector || !protector->IsEnabled()) return;
  RunWorklist(snapshot_->unprotect,
              [this](uintptr_t super_page) { UnprotectSuperPage(super_page); });
}

size_t PCScanTask::TryMarkSlot(uintptr_t word) {
  std::atomic<uint64_t>* const bitmap = GetStateBitmap(word);
  if (!bitmap) return 0;
  const SlotStartAndSize slot = FindSlotStartAndSize(word);
  if (!slot.start) return 0;
  unsigned shift = 0;
  std::atomic<uint64_t>* const state_word = StateBitmapWordOf(slot.start, &shift);
  uint64_t old_value = state_word->load(std::memory_order_relaxed);
  const uint64_t state = (old_value >> shift) & 3;
  if (state != 1 && state != 2) return 0;
  if (ignore_references_) return 0;
  // The epoch's parity picks the value: epoch 6 looks for state 1, epoch 7 for state 2. The other
  // value belongs to the next epoch.
  const uint64_t quarantined = (epoch_ & 1) + 1;
  while (((old_value >> shift) & 3) == quarantined) {
    // The next epoch's value: the one slots freed during this scan carry.
    const uint64_t new_value = old_value ^ (uint64_t{3} << shift);
    // A failed exchange reloads old_value. If only a neighbouring slot's bits changed, the loop
    // tries again; if another participant moved this slot first, the loop ends and 0 is returned,
    // so the slot is counted once.
    if (state_word->compare_exchange_weak(old_value, new_value, std::memory_order_relaxed)) {
      return slot.size;
    }
  }
  return 0;
}

namespace {

// Swept slots of one span, linked through their own memory. Collecting them first lets the sweep
// take the root's lock once per chain instead of once per slot.
struct SweptChain {
  SlotSpanRecord* span = nullptr;
  uintptr_t first = 0;
  uintptr_t last = 0;
  uint32_t count = 0;
};

}  // namespace

void PCScanTask::SweepSuperPage(uintptr_t super_page) {
  AllocatorRoot* const root = ExtentOf(super_page)->root;
  const uint64_t quarantined = (epoch_ & 1) + 1;
  std::atomic<uint64_t>* const bitmap =
      reinterpret_cast<std::atomic<uint64_t>*>(super_page + kFirstSpanOffset);
  uint64_t swept = 0;
  SweptChain chain;
  auto splice = [root](SweptChain& done) {
    if (!done.span) return;
    SlotSpanRecord* const span = done.span;
    SpinBlockLockScope hold(root->lock_);
    root->allocated_bytes_ -= uint64_t{done.count} * span->bucket->slot_size;
    // The chain's tail is linked to the old head before the head moves to the chain's first slot,
    // so the existing free slots stay reachable behind the swept ones.
    FreeSlotEntry::Write(done.last, reinterpret_cast<uintptr_t>(span->free_list_head));
    span->free_list_head = reinterpret_cast<void*>(done.first);
    const uint32_t allocated = span->allocated_count();
    if (done.count > allocated) __builtin_trap();
    span->set_allocated_count(allocated - done.count);
    span->set_free_list_in_order(false);
    // The span's state can change in two cases: it was marked full and now has free slots, or its
    // last allocated slots were just swept.
    if (span->marked_full() || allocated == done.count) span->OnStateChange();
    done = SweptChain();
  };
  for (size_t word = 0; word < kBitmapWords; ++word) {
    const uint64_t value = bitmap[word].load(std::memory_order_relaxed);
    if (value == 0) continue;
    for (size_t granule = 0; granule < kGranulesPerWord; ++granule) {
      if (((value >> (2 * granule)) & 3) != quarantined) continue;
      const uintptr_t slot = super_page + 512 * word + 16 * granule;
      SlotSpanRecord* const span = SpanOfAddress(slot);
      // The bitmap is walked in address order, so a span's slots come one after another, and a new
      // span means the previous chain is complete.
      if (span != chain.span) {
        splice(chain);
        chain.span = span;
      }
      FreeSlotEntry::Write(slot, 0);
      if (chain.last) {
        FreeSlotEntry::Write(chain.last, slot);
      } else {
        chain.first = slot;
      }
      chain.last = slot;
      ++chain.count;
      SetCards(slot, SlotBytes(span), 0);
      // An atomic AND is needed because other threads may change neighbouring slots' states in the
      // same word. The state and cards are reset before the splice, since a spliced slot can be
      // allocated again at once.
      bitmap[word].fetch_and(~(uint64_t{3} << (2 * granule)), std::memory_order_relaxed);
      swept += span->bucket->slot_size;
    }
  }
  splice(chain);
  stats_.AddSweptBytes(swept);
}

void PCScanTask::Sweep() {
  // A plain loop, not RunWorklist: sweeping must not be repeated by a second participant, which
  // would link the same slots into the free list twice.
  for (const WorklistEntry& entry : snapshot_->sweep.entries) SweepSuperPage(entry.super_page);
  if (ThreadCache* cache = ThreadCache::Current()) cache->PurgeAll();
}

void PCScanTask::WaitForJoinedThreads() {
  ::AcquireSRWLockExclusive(&mutex_);
  // The scanner gives up its own count first, so zero means that nobody is scanning. Counts drop
  // under the mutex, so a wake-up cannot slip between the test and the sleep.
  scanning_threads_.fetch_sub(1, std::memory_order_acq_rel);
  if (scheduler_->join_enabled) scheduler_->joinable.store(0, std::memory_order_relaxed);
  ::WakeAllConditionVariable(&condition_);
  while (scanning_threads_.load(std::memory_order_acquire) != 0) {
    ::SleepConditionVariableSRW(&condition_, &mutex_, INFINITE, 0);
  }
  ::ReleaseSRWLockExclusive(&mutex_);
  scheduler_->scan_state.store(PCScanScheduler::kSweeping, std::memory_order_release);
}

void PCScanTask::RunFromScanner() {
  {
    // This block ends before Finish so that the overall phase is already recorded when the stats
    // are reported.
    PhaseTimer overall(stats_, Context::kScanner, ScanStatsCollector::kOverallPhase);
    scanning_threads_.fetch_add(1, std::memory_order_acq_rel);
    scheduler_->scan_state.store(PCScanScheduler::kScanning, std::memory_order_release);
    if (scheduler_->join_enabled) scheduler_->joinable.store(1, std::memory_order_release);
    {
      PhaseTimer timer(stats_, Context::kScanner, ScanStatsCollector::kClearPhase);
      ClearQuarantine();
    }
    {
      PhaseTimer timer(stats_, Context::kScanner, ScanStatsCollector::kScannerScanPhase);
      ScanHeap();
    }
    UnprotectPages();
    WaitForJoinedThreads();
    {
      PhaseTimer timer(stats_, Context::kScanner, ScanStatsCollector::kScannerSweepPhase);
      Sweep();
    }
  }
  Finish();
}

void PCScanTask::RunFromMutator() {
  PhaseTimer overall(stats_, Context::kMutator, ScanStatsCollector::kOverallPhase);
  // Counted before joinable is tested, so both the working and the non-working path must reach the
  // decrement below.
  scanning_threads_.fetch_add(1, std::memory_order_acq_rel);
  if (scheduler_->joinable.load(std::memory_order_acquire) == 1) {
    {
      PhaseTimer timer(stats_, Context::kMutator, ScanStatsCollector::kClearPhase);
      // Clearing must finish before the stack is scanned: until the cards are set, pointers on the
      // stack would be ignored.
      ClearQuarantine();
    }
    {
      PhaseTimer timer(stats_, Context::kMutator, ScanStatsCollector::kMutatorScanStackPhase);
      ScanStack();
    }
    UnprotectPages();
    {
      PhaseTimer timer(stats_, Context::kMutator, ScanStatsCollector::kMutatorScanPhase);
      ScanHeap();
    }
  }
  ::AcquireSRWLockExclusive(&mutex_);
  scanning_threads_.fetch_sub(1, std::memory_order_acq_rel);
  // A thread that did the work returns from ScanHeap only once the whole scan list is done, so
  // further joiners would find no heap work left.
  if (scheduler_->join_enabled) scheduler_->joinable.store(0, std::memory_order_relaxed);
  ::WakeAllConditionVariable(&condition_);
  ::ReleaseSRWLockExclusive(&mutex_);
}

void PCScanTask::Finish() {
  // A scan with no reporter installed reports nothing.
  if (StatsReporter* reporter = pcscan_->stats_reporter()) stats_.Report(reporter);
  uint64_t heap_size = 0;
  ::AcquireSRWLockExclusive(pcscan_->roots_lock());
  for (const PCScan::RootMap* map : {&pcscan_->scannable_roots(), &pcscan_->non_scannable_roots()}) {
    for (const auto& [root, super_pages] : *map) heap_size += root->committed_bytes();
  }
  ::ReleaseSRWLockExclusive(pcscan_->roots_lock());
  // The survivors' bytes go back into the quarantine size, and the heap size sets the next limit:
  // the tests expect 5 MiB for a 50 MiB heap and at least 1 MiB.
  scheduler_->backend_pointer->OnScanFinished(stats_.survived_bytes(), stats_.TotalScannerTime(),
                                              heap_size);
  pcscan_->ClearCurrentTask(this);
  // Every card the sweep did not reset belongs to a survivor, which the
  // next clear phase marks again: the table is only needed while a task
  // runs.
  DecommitCardTable();
  // Going idle comes last because it lets the next task start, and that task's constructor commits
  // the card table. Decommitting after this point could take the table away from it.
  if (scheduler_->scan_state.exchange(PCScanScheduler::kIdle, std::memory_order_acq_rel) !=
      PCScanScheduler::kSweeping) {
    __builtin_trap();
  }
}

}  // namespace base::allocator
