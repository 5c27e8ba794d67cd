// AllocatorRoot: one partition of the allocator, with its own buckets, slot
// spans, super pages, lock and counters.
//
// The library has two roots: the malloc root behind malloc and operator new
// (created by the shim on first use) and the internal root for the
// allocator's own metadata (GetInternalRoot). Tests make roots of their own.
// A root is constructed once and never destroyed; its super pages are never
// given back. Every operation may be called from any thread.
//
// Allocation: a locked fast path that pops the bucket's active span's free
// list, and a slow path (SizeBucket::TakeSlotSlow) that finds or carves a
// span, takes a new super page or maps the request directly. Memory is
// committed only as slots are first handed out; empty spans go to a ring of
// 16 and the oldest is decommitted when a seventeenth arrives.
//
// The thread cache (thread_cache.h), the lightweight quarantine
// (lightweight_quarantine.h) and quarantine mode 2, in which frees go to the
// conservative scanner (starscan/pcscan.h), are root options that no root of
// this library asks for; tests make roots that do. Slot reference counts and
// the third pool are not built yet: a root that asks for them stops at
// set-up.
#ifndef BASE_ALLOCATOR_ALLOCATOR_ROOT_H_
#define BASE_ALLOCATOR_ALLOCATOR_ROOT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/lightweight_quarantine.h"
#include "base/allocator/oom.h"
#include "base/allocator/size_classes.h"
#include "base/allocator/slot_span.h"
#include "base/allocator/spin_block_lock.h"

namespace base::allocator {

// Read once by AllocatorRoot::Init. A byte switch is on only when it is
// exactly 1; the quarantine mode request counts when it is not 0.
struct AllocatorRootOptions {
  uint8_t thread_cache = 0;
  uint8_t quarantine_mode_request = 0;
  uint8_t slot_ref_counts = 0;
  uint8_t use_third_pool = 0;
  uint8_t lightweight_quarantine = 0;
  uint64_t lightweight_quarantine_capacity = 0;
  uint8_t raw_size_for_small_single_slot = 0;
};

// Flags of the allocation paths.
inline constexpr unsigned kAllocReturnNull = 0x1;    // null instead of ending the process
inline constexpr unsigned kAllocDefault = 0x10;
inline constexpr unsigned kAllocNoNewMemory = 0x20;  // no new span, no reuse of decommitted
                                                     // spans, no direct mapping

// A direct mapping's record in its metadata page.
struct DirectMapRecord {
  DirectMapRecord* next;
  DirectMapRecord* previous;
  SizeBucket* bucket;
  uint64_t reservation_size;
  uint64_t alignment_offset;  // span alignment - 16 KiB
};

class AllocatorRoot {
 public:
  static constexpr size_t kEmptyRingCapacity = 128;
  static constexpr uint16_t kEmptyRingSize = 16;
  static constexpr uint32_t kDecommitShift = 3;

  // Zeroes the root and sets it up (Init).
  explicit AllocatorRoot(const AllocatorRootOptions& options);
  AllocatorRoot(const AllocatorRoot&) = delete;
  AllocatorRoot& operator=(const AllocatorRoot&) = delete;
  // Roots live until the process ends.
  ~AllocatorRoot() = default;

  // Once per root; a second call returns at once.
  void Init(const AllocatorRootOptions& options);

  // `size` bytes (0 is served as 1), 16-byte aligned. Exhaustion ends the
  // process; a size whose addition with the extras overflows stops it.
  void* Alloc(size_t size) { return AllocWithFlags(kAllocDefault, size); }
  // The same with the flags above. `span_alignment` above 16 KiB asks for a
  // freshly carved span aligned to it (or, above the largest bucket, a
  // direct mapping whose slot lies at that offset); `freshly_zeroed`, when
  // given, tells whether the slot comes from memory just committed or
  // mapped, which reads as zero.
  void* AllocWithFlags(unsigned flags, size_t size, size_t span_alignment = kSpanPageSize,
                       bool* freshly_zeroed = nullptr);

  // Frees `address` to the root that owns its super page; null does
  // nothing. An address outside the allocator's pools stops the process
  // before any metadata is read.
  static void Free(void* address);
  // The free path from the thread-cache step on, for a slot whose owner's
  // free (and, with slot reference counts, whose last reference) is done:
  // the calling thread's cache, else the span's free list under the lock.
  void ReturnSlot(uintptr_t slot, SlotSpanRecord* span);
  // The usable bytes of the slot at `address` (0 for null); the same pool
  // test as Free.
  static size_t GetUsableSize(void* address);
  // Whether the block at `address` can take `new_size` bytes where it is,
  // in the root that owns it: a direct mapping is shrunk or grown in place,
  // a bucketed slot answers whether the new size falls in its size class.
  // The same pool test as Free.
  static bool TryReallocInPlace(void* address, size_t new_size);

  // Under the lock (held by the caller).
  bool ReallocDirectInPlace(SlotSpanRecord* span, size_t new_size);
  // Without the lock.
  bool ReallocBucketInPlace(void* address, SlotSpanRecord* span, size_t new_size);

  // Decommits every span of the empty ring; the lock must be held.
  void DecommitAllEmptySpans();
  // Decommits ring entries while the empty spans' dirty bytes exceed
  // `target`; the lock must be held.
  void DecommitEmptySpansTo(uint64_t target);

  SpinBlockLock& lock() { return lock_; }
  uint8_t quarantine_mode() const { return quarantine_mode_; }
  // 1 when the scanner reads this root's memory (a root in quarantine
  // mode 2 filed among the scannable roots).
  uint8_t scan_mode() const { return scan_mode_; }
  bool thread_cache_enabled() const { return thread_cache_; }
  // Puts a root in quarantine mode 1 that has no super page yet into
  // quarantine mode 2: its frees of bucketed slots go to the conservative
  // scanner's quarantine, and `scannable` has the scanner read its memory.
  // No root of this library does this; anything else stops the process.
  void EnableScanQuarantine(bool scannable);

  // The lightweight quarantine: its counters, and the root's own branch
  // (null unless the option is on).
  QuarantineRoot& lightweight_quarantine_root() { return lightweight_quarantine_root_; }
  QuarantineBranch* lightweight_quarantine_branch() {
    return lightweight_quarantine_present_
               ? reinterpret_cast<QuarantineBranch*>(lightweight_quarantine_branch_storage_)
               : nullptr;
  }
  uint64_t lightweight_quarantine_capacity() const { return lightweight_quarantine_capacity_; }
  uint32_t extras() const { return extras_; }
  SizeBucket& bucket(size_t index) { return buckets_[index]; }
  uint64_t committed_bytes() const { return committed_bytes_.load(std::memory_order_relaxed); }
  uint64_t max_committed_bytes() const {
    return max_committed_bytes_.load(std::memory_order_relaxed);
  }
  uint64_t reserved_super_page_bytes() const {
    return reserved_super_page_bytes_.load(std::memory_order_relaxed);
  }
  uint64_t reserved_direct_map_bytes() const {
    return reserved_direct_map_bytes_.load(std::memory_order_relaxed);
  }
  uint64_t page_operation_count() const {
    return page_operation_count_.load(std::memory_order_relaxed);
  }
  // Under the lock.
  uint64_t allocated_bytes() const { return allocated_bytes_; }
  uint64_t max_allocated_bytes() const { return max_allocated_bytes_; }
  uint64_t empty_span_dirty_bytes() const { return empty_span_dirty_bytes_; }
  SuperPageExtent* first_extent() const { return first_extent_; }
  DirectMapRecord* direct_maps() const { return direct_map_head_; }
  SlotSpanRecord* empty_ring_entry(size_t index) const { return empty_ring_[index]; }
  uint16_t empty_ring_position() const { return empty_ring_position_; }
  // The pool (1 regular, 2 guarded, 3 third) of this root's memory.
  int pool() const;
  // What an out-of-memory report keeps of the root.
  RootMemoryTotals MemoryTotals() const;

 private:
  friend struct SizeBucket;
  friend struct SlotSpanRecord;
  // The exchange with a thread cache and the scanner's sweep move slots
  // between the root's spans and their own lists under the root's lock.
  friend class ThreadCache;
  friend class PCScanTask;
  friend void SetUpLightweightQuarantine(AllocatorRoot* root, uint64_t capacity);

  // Slow path pieces; the lock is held.
  bool AddSuperPage(SizeBucket* bucket, unsigned flags, size_t span_bytes);
  SlotSpanRecord* MapDirect(unsigned flags, size_t raw_size, size_t alignment);
  void UnmapDirect(SlotSpanRecord* span);
  void PutInEmptyRing(SlotSpanRecord* span);
  void AddCommitted(uint64_t bytes);
  void SubtractCommitted(uint64_t bytes);
  void CountPageOperation() { page_operation_count_.fetch_add(1, std::memory_order_relaxed); }
  void AddAllocated(uint64_t bytes) {
    allocated_bytes_ += bytes;
    if (allocated_bytes_ > max_allocated_bytes_) max_allocated_bytes_ = allocated_bytes_;
  }

  uint8_t quarantine_mode_ = 0;
  uint8_t scan_mode_ = 0;
  uint8_t bucket_distribution_ = 0;
  uint8_t thread_cache_ = 0;
  uint8_t slot_ref_counts_ = 0;
  uint8_t use_third_pool_ = 0;
  uint8_t lightweight_quarantine_ = 0;
  uint32_t extras_ = 0;
  SpinBlockLock lock_;
  SizeBucket buckets_[kBucketCount] = {};
  uint8_t initialized_ = 0;
  std::atomic<uint64_t> committed_bytes_{0};
  std::atomic<uint64_t> max_committed_bytes_{0};
  std::atomic<uint64_t> reserved_super_page_bytes_{0};
  std::atomic<uint64_t> reserved_direct_map_bytes_{0};
  uint64_t allocated_bytes_ = 0;
  uint64_t max_allocated_bytes_ = 0;
  std::atomic<uint64_t> page_operation_count_{0};
  std::atomic<uint64_t> quarantined_bytes_{0};
  std::atomic<uint64_t> quarantined_slots_{0};
  std::atomic<uint64_t> cumulative_quarantined_bytes_{0};
  std::atomic<uint64_t> cumulative_quarantined_slots_{0};
  uint64_t empty_span_dirty_bytes_ = 0;
  uint32_t decommit_shift_ = kDecommitShift;
  uintptr_t next_super_page_ = 0;
  uintptr_t next_span_page_ = 0;
  uintptr_t span_pages_end_ = 0;
  SuperPageExtent* current_extent_ = nullptr;
  SuperPageExtent* first_extent_ = nullptr;
  DirectMapRecord* direct_map_head_ = nullptr;
  SlotSpanRecord* empty_ring_[kEmptyRingCapacity] = {};
  uint16_t empty_ring_position_ = 0;
  uint16_t empty_ring_size_ = kEmptyRingSize;
  uint64_t lightweight_quarantine_capacity_ = 0;
  QuarantineRoot lightweight_quarantine_root_;
  // The root's branch is built in place when the option is on; raw storage
  // keeps the root trivially destructible.
  alignas(QuarantineBranch) unsigned char
      lightweight_quarantine_branch_storage_[sizeof(QuarantineBranch)] = {};
  uint8_t lightweight_quarantine_present_ = 0;
};

// The root for the allocator's own metadata, every option off; created on
// first use.
AllocatorRoot* GetInternalRoot();
void* InternalAlloc(size_t size);
void InternalFree(void* address);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_ROOT_H_
