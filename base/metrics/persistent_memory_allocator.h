// PersistentMemoryAllocator: typed, never-freed records in one flat memory
// segment that several processes may share or a file may back.
//
//   PersistentMemoryAllocator allocator(base, size, page_size, false);
//   uint32_t ref = allocator.Allocate(sizeof(Entry), kEntryType);
//   auto* entry = static_cast<Entry*>(allocator.PayloadOf(ref, kEntryType, sizeof(Entry)));
//   ... fill *entry ...
//   allocator.LinkForIteration(ref);            // readers may see it now
//
//   PersistentMemoryAllocator::RecordIterator records(&allocator);
//   while (uint32_t ref = records.NextOfType(kEntryType)) ...
//
// The allocator takes no locks and keeps no state of its own apart from a
// local "seen corrupt" flag: everything shared lives in the segment and
// changes only by compare-and-swap (or, for the flags word, atomic OR), so
// any number of allocators in any number of processes may allocate in,
// link and walk one segment at once. Records are addressed by references,
// unsigned 32-bit offsets from the start of the segment, which mean the
// same in every process that maps it. A record is never freed; it may change
// type, and type 0 marks it abandoned.
//
// Segment format (every field little-endian, stored and shared):
//   header, 64 bytes:
//      0  cookie   written by the segment's creator; only reported here
//      4  32 bytes of the creator's, never read or written here
//     36  flags    bit 0 corrupt, bit 1 full; only ever gain bits
//     40  freeptr  offset of the first byte not allocated yet
//     44  tail     reference of the last block of the iteration queue
//     48  queue head, laid out as a block header; only its next word (60)
//         is used
//   blocks from offset 64, each a 16-byte header and the payload:
//      0  size     of the whole block with its header, a multiple of 8
//      4  cookie   kBlockCookieAllocated, or kBlockCookieWasted for the
//                  filler that ends a page
//      8  type_id  record type; kTypeIdAbandoned; kTypeIdTransitioning
//     12  next     0 not iterable; 48 last of the queue; else the next block
// No record crosses a multiple of the allocation page size.
//
// Nothing in this library creates or formats a segment. Whoever does must
// hand over a usable one: freeptr 64, tail 48, the queue head's next 48,
// flags 0 and every byte from offset 64 on zero.
//
// The segment is memory that another process may write at any time: every
// reference, size, type and next word read from it is checked before it is
// used. Inconsistent contents mark the segment corrupt (logged once per
// allocator as "Corruption detected in shared-memory segment."), after which
// allocation, linking and iteration fail; they never stop the process or
// loop without end.
//
// Threading: every operation may be called from any thread. An allocator
// must outlive its iterators and lazy allocations. Attach the usage
// histograms before the allocator is shared with other threads.
#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/allocator/guarded_ptr.h"

namespace base {

// The record types of the library's users.
struct PersistentRecordType {
  static constexpr uint32_t kHistogram = 0xF1645913;
  static constexpr uint32_t kBucketRanges = 0xBCEA225B;
  static constexpr uint32_t kHistogramCounts = 0x53215531;
  static constexpr uint32_t kSampleMapRecord = 0x8FE6A6A0;
  static constexpr uint32_t kFieldTrialEntry = 0xABA17E16;
};

class PersistentMemoryAllocator {
 public:
  using Reference = uint32_t;

  // Segment header.
  static constexpr uint32_t kSegmentHeaderSize = 64;
  static constexpr uint32_t kCookieOffset = 0;
  static constexpr uint32_t kFlagsOffset = 36;
  static constexpr uint32_t kFreeptrOffset = 40;
  static constexpr uint32_t kTailOffset = 44;
  static constexpr uint32_t kQueueHeadOffset = 48;
  static constexpr uint32_t kFlagCorrupt = 1;
  static constexpr uint32_t kFlagFull = 2;

  // Block header.
  static constexpr uint32_t kBlockHeaderSize = 16;
  static constexpr uint32_t kBlockSizeOffset = 0;
  static constexpr uint32_t kBlockCookieOffset = 4;
  static constexpr uint32_t kBlockTypeIdOffset = 8;
  static constexpr uint32_t kBlockNextOffset = 12;
  static constexpr uint32_t kBlockCookieAllocated = 0xC8799269;
  static constexpr uint32_t kBlockCookieWasted = 0x4B594F52;

  // References.
  static constexpr Reference kReferenceNull = 0;
  static constexpr Reference kReferenceQueue = kQueueHeadOffset;

  // Record types with a meaning of their own.
  static constexpr uint32_t kTypeIdAbandoned = 0;
  static constexpr uint32_t kTypeIdTransitioning = 0xFFFFFFFF;

  // The smallest request that is a caller's fault rather than a refusal.
  static constexpr size_t kFirstInvalidRequest = 0x3FFFFFF1;

  // Walks the iteration queue: each call returns the next record linked
  // after the last one returned, or 0 at the end. An iterator at the end
  // finds records linked later. Any number of iterators may walk one
  // segment, and one iterator may be shared between threads (each record is
  // then returned to one of them).
  class RecordIterator {
   public:
    explicit RecordIterator(const PersistentMemoryAllocator* allocator);
    RecordIterator(const RecordIterator&) = delete;
    RecordIterator& operator=(const RecordIterator&) = delete;
    ~RecordIterator();

    // The next record and its type, or 0 (`type_id` untouched) at the end
    // of the queue, on a broken link and once the segment is corrupt. A
    // queue that returns more records than the segment can hold has a loop:
    // the segment is marked corrupt and 0 returned.
    Reference Next(uint32_t* type_id);

    // Next until a record of `type_id` comes (returned) or 0 does.
    Reference NextOfType(uint32_t type_id);

    const PersistentMemoryAllocator* allocator() const { return allocator_.get(); }

   private:
    GuardedPtr<const PersistentMemoryAllocator> allocator_;
    std::atomic<uint32_t> last_record_{kReferenceQueue};
    std::atomic<uint32_t> record_count_{0};
  };

  // Works on the `size` bytes at `base`, which hold a usable segment (or one
  // written by other allocators) and outlive this allocator. `base` is
  // 8-byte aligned; `size` fits 32 bits, is at least the header and a
  // multiple of `page_size`; `page_size` is a multiple of 8, and 0 makes the
  // whole segment one page. Broken arguments stop the process. A read-only
  // allocator never writes into the segment: its allocations, links and
  // type changes fail, and corruption it finds is kept locally.
  PersistentMemoryAllocator(void* base, size_t size, size_t page_size, bool read_only);
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator& operator=(const PersistentMemoryAllocator&) = delete;
  virtual ~PersistentMemoryAllocator();

  // Attaches the optional usage histograms: `used_size_name` receives every
  // request's size (0 for one that failed), `errors_name` a 1 when this
  // allocator first records corruption. An empty name attaches none.
  void SetUsageHistograms(std::string used_size_name, std::string errors_name);

  // A new record with room for `size` payload bytes, of type `type_id`, not
  // yet iterable; 0 when the segment is full or corrupt or the request is
  // refused. A request of 0 bytes or of more than a page can hold is
  // refused with a dump without crashing; one of kFirstInvalidRequest bytes
  // or more is reported as unreachable (fatal where that report is).
  Reference Allocate(size_t size, uint32_t type_id);

  // The payload of record `ref` when it is a valid block with at least
  // `min_size` payload bytes and, unless `type_id` is 0, of that type; else
  // null.
  void* PayloadOf(Reference ref, uint32_t type_id, size_t min_size) const;

  // The record whose payload starts at `payload`, when it is a valid block
  // and, unless `type_id` is 0, of that type; else 0.
  Reference ReferenceOf(const void* payload, uint32_t type_id) const;

  // The payload size of record `ref`; 0 when it is not a valid block.
  size_t PayloadSize(Reference ref) const;

  // Changes the type of record `ref` from `from_type_id` to `to_type_id`
  // when it still has `from_type_id`. With `clear`, the payload is zeroed
  // while the type reads kTypeIdTransitioning; a change to
  // kTypeIdTransitioning with `clear` leaves it so. False when the record is
  // invalid or had another type.
  bool ChangeRecordType(Reference ref, uint32_t to_type_id, uint32_t from_type_id,
                        bool clear);

  // Appends record `ref` to the iteration queue, once; a record already
  // linked (or being linked) is left alone.
  void LinkForIteration(Reference ref);

  // Whether corruption was seen, here or (through the shared flag) by any
  // other allocator of the segment.
  bool CheckCorrupt() const;
  // Whether the segment's full flag is set.
  bool SegmentFull() const;
  // Records corruption: logs and counts it when nobody had recorded it yet,
  // and sets the shared flag when `allow_write` and the allocator may write.
  void MarkCorrupt(bool allow_write) const;

  const void* data() const { return base_; }
  uint32_t size() const { return mem_size_; }
  uint32_t page_size() const { return mem_page_; }
  bool IsReadonly() const { return read_only_; }
  // Bytes allocated so far, header and filler included.
  uint32_t used() const;

 private:
  friend class LazyPersistentAllocation;

  // Allocate without the used-size histogram.
  Reference AllocateImpl(size_t requested, uint32_t type_id);

  // The block size of `ref` when it names a valid block (the block check),
  // else 0. The size is read once: callers use this value, never a second
  // read of the header.
  uint32_t ValidBlockSize(Reference ref) const;

  // The 32-bit word at `offset`, which is a multiple of 4 inside the
  // segment.
  std::atomic_ref<uint32_t> Word(uint32_t offset) const;

  // The most records a segment with used() bytes can hold.
  uint32_t MaxRecordCount() const;

  void RecordUsedSize(size_t size) const;

  uint8_t* const base_;
  const uint32_t mem_size_;
  const uint32_t mem_page_;
  const uint64_t vm_page_size_;
  const bool read_only_;
  mutable std::atomic<bool> corrupt_{false};
  std::string used_size_histogram_;
  std::string errors_histogram_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
