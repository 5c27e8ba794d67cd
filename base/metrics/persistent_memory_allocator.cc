#include "base/metrics/persistent_memory_allocator.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_keys.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/strings/string_number_conversions.h"
#include "base/time/time_span.h"

namespace base {

// The segment is read and written in place, so its little-endian words must
// be this machine's words, and every word must be an atomic of its own.
static_assert(std::endian::native == std::endian::little);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::required_alignment == 4);

namespace {

// The file and line the corruption log line reports, fixed like the
// reports' FIXED_LOCATIONs below: not where the logging call sits.
constexpr char kCorruptionLogFile[] = "..\\..\\base\\metrics\\persistent_memory_allocator.cc";
constexpr int kCorruptionLogLine = 908;

constexpr uint32_t kAllocAlignment = 8;
// A record that would leave this much or less before the page end takes
// the rest of the page.
constexpr uint32_t kMaxPageRemainder = 23;
// The smallest block: a header and 8 payload bytes. A segment holds no more
// blocks than its used bytes divided by this.
constexpr uint32_t kMinBlockSize = 24;
// Sizes are kept to 31 bits.
constexpr uint32_t kSizeMask = 0x7FFFFFFF;
// A free pointer this high leaves no room for a header.
constexpr uint32_t kFirstImpossibleFreeptr = 0xFFFFFFF0;

uint64_t VmPageSize() {
  static const uint64_t size = [] {
    SYSTEM_INFO info = {};
    ::GetSystemInfo(&info);
    return uint64_t{info.dwPageSize};
  }();
  return size;
}

// The file behind the installed histogram store's segment, for crash
// reports; "N/A" without a store or a file.
std::string SegmentFileNameForCrashKey() {
  const PersistentHistogramStore* const store = PersistentHistogramStore::Current();
  if (store == nullptr || store->segment_path().empty()) return "N/A";
  return store->segment_path().AsUtf8();
}

int32_t SampleOf(size_t size) {
  return size > size_t{INT32_MAX} ? INT32_MAX : static_cast<int32_t>(size);
}

}  // namespace

// RecordIterator ------------------------------------------------------------

PersistentMemoryAllocator::RecordIterator::RecordIterator(
    const PersistentMemoryAllocator* allocator)
    : allocator_(allocator) {}

PersistentMemoryAllocator::RecordIterator::~RecordIterator() = default;

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::RecordIterator::Next(
    uint32_t* type_id) {
  const PersistentMemoryAllocator* const allocator = allocator_.get();
  if (allocator->CheckCorrupt()) return kReferenceNull;

  const uint32_t count = record_count_.load(std::memory_order_relaxed);
  uint32_t last = last_record_.load(std::memory_order_acquire);
  uint32_t next;
  for (;;) {
    if (last != kReferenceQueue && allocator->ValidBlockSize(last) == 0) return kReferenceNull;
    next = allocator->Word(last + kBlockNextOffset).load(std::memory_order_acquire);
    // The end of the queue: stay on `last`, so that records linked later
    // are found by the next call.
    if (next == kReferenceQueue) return kReferenceNull;
    if (allocator->ValidBlockSize(next) == 0) {
      allocator->MarkCorrupt(true);
      return kReferenceNull;
    }
    // Another thread sharing this iterator may have moved on; continue
    // from where it got to.
    if (last_record_.compare_exchange_strong(last, next, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      break;
    }
  }

  // More records than the segment can hold: the queue runs in a loop.
  if (count > allocator->MaxRecordCount()) {
    allocator->MarkCorrupt(true);
    return kReferenceNull;
  }
  *type_id = allocator->Word(next + kBlockTypeIdOffset).load(std::memory_order_acquire);
  record_count_.fetch_add(1, std::memory_order_relaxed);
  return next;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::RecordIterator::NextOfType(
    uint32_t type_id) {
  uint32_t found_type = 0;
  for (;;) {
    const Reference ref = Next(&found_type);
    if (ref == kReferenceNull || found_type == type_id) return ref;
  }
}

// PersistentMemoryAllocator -------------------------------------------------

PersistentMemoryAllocator::PersistentMemoryAllocator(void* base, size_t size, size_t page_size,
                                                     bool read_only)
    : base_(static_cast<uint8_t*>(base)),
      mem_size_(static_cast<uint32_t>(size)),
      mem_page_(static_cast<uint32_t>(page_size == 0 ? size : page_size)),
      vm_page_size_(VmPageSize()),
      read_only_(read_only) {
  CHECK(base_ != nullptr);
  CHECK(reinterpret_cast<uintptr_t>(base_) % kAllocAlignment == 0);
  CHECK(size >= kSegmentHeaderSize);
  CHECK(size <= UINT32_MAX);
  CHECK(page_size <= size);
  CHECK(mem_page_ % kAllocAlignment == 0);
  CHECK(mem_size_ % mem_page_ == 0);
  // The first page must have room for a record after the header.
  CHECK(mem_page_ - kSegmentHeaderSize % mem_page_ >= kMinBlockSize);
}

PersistentMemoryAllocator::~PersistentMemoryAllocator() = default;

void PersistentMemoryAllocator::SetUsageHistograms(std::string used_size_name,
                                                   std::string errors_name) {
  used_size_histogram_ = std::move(used_size_name);
  errors_histogram_ = std::move(errors_name);
}

std::atomic_ref<uint32_t> PersistentMemoryAllocator::Word(uint32_t offset) const {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset));
}

uint32_t PersistentMemoryAllocator::used() const {
  return std::min(Word(kFreeptrOffset).load(std::memory_order_relaxed), mem_size_);
}

uint32_t PersistentMemoryAllocator::MaxRecordCount() const { return used() / kMinBlockSize; }

uint32_t PersistentMemoryAllocator::ValidBlockSize(Reference ref) const {
  if (ref % kAllocAlignment != 0 || ref < kSegmentHeaderSize) return 0;
  if (uint64_t{ref} + kBlockHeaderSize > mem_size_) return 0;
  if (Word(ref + kBlockCookieOffset).load(std::memory_order_acquire) != kBlockCookieAllocated) {
    return 0;
  }
  const uint32_t size = Word(ref + kBlockSizeOffset).load(std::memory_order_relaxed);
  if (size < kBlockHeaderSize || uint64_t{ref} + size > mem_size_) return 0;
  return size;
}

void PersistentMemoryAllocator::RecordUsedSize(size_t size) const {
  if (!used_size_histogram_.empty()) {
    RecordSparseHistogram(used_size_histogram_.c_str(), SampleOf(size));
  }
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Allocate(size_t size,
                                                                         uint32_t type_id) {
  const Reference ref = AllocateImpl(size, type_id);
  RecordUsedSize(ref == kReferenceNull ? 0 : size);
  return ref;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::AllocateImpl(size_t requested,
                                                                             uint32_t type_id) {
  if (requested >= kFirstInvalidRequest) {
    TriggerNotReached();
    return kReferenceNull;
  }
  // The request and its header, raised to the alignment.
  const uint32_t size =
      static_cast<uint32_t>((requested + kBlockHeaderSize + kAllocAlignment - 1) &
                            ~size_t{kAllocAlignment - 1}) &
      kSizeMask;
  if (size <= kBlockHeaderSize || size > mem_page_) {
    DumpWithoutCrashing(
        FIXED_LOCATION("AllocateImpl", "..\\..\\base\\metrics\\persistent_memory_allocator.cc",
                       673),
        TimeSpan::FromDays(1));
    return kReferenceNull;
  }
  if (read_only_) return kReferenceNull;

  std::atomic_ref<uint32_t> freeptr_word = Word(kFreeptrOffset);
  // A stale value only costs a failed exchange.
  uint32_t freeptr = freeptr_word.load(std::memory_order_relaxed);
  for (;;) {
    if (CheckCorrupt() || SegmentFull()) return kReferenceNull;
    if (uint64_t{freeptr} + size > mem_size_) {
      Word(kFlagsOffset).fetch_or(kFlagFull, std::memory_order_acq_rel);
      return kReferenceNull;
    }
    if (freeptr < kSegmentHeaderSize || freeptr % kAllocAlignment != 0 ||
        freeptr >= kFirstImpossibleFreeptr || uint64_t{freeptr} + kBlockHeaderSize > mem_size_) {
      MarkCorrupt(true);
      return kReferenceNull;
    }

    const uint32_t page_free = mem_page_ - freeptr % mem_page_;
    if (page_free < size) {
      // The record would cross the page end: fill the rest of the page with
      // a waste block and try again at the next page.
      if (page_free <= kBlockHeaderSize) {
        MarkCorrupt(true);
        return kReferenceNull;
      }
      const ScopedCrashKeys keys({
          {CrashKeyId::kPersistentMemoryAllocatorMemSize, UintToString(mem_size_)},
          {CrashKeyId::kPersistentMemoryAllocatorMemPage, UintToString(mem_page_)},
          {CrashKeyId::kPersistentMemoryAllocatorFreeptr, UintToString(freeptr)},
          {CrashKeyId::kPersistentMemoryAllocatorPageFree, UintToString(page_free)},
          {CrashKeyId::kPersistentMemoryAllocatorSize, UintToString(size)},
          {CrashKeyId::kPersistentMemoryAllocatorReqSize,
           UintToString(static_cast<uint32_t>(requested))},
          {CrashKeyId::kPersistentMemoryAllocatorTypeId, UintToString(type_id)},
          {CrashKeyId::kPersistentMemoryAllocatorFileName, SegmentFileNameForCrashKey()},
      });
      DumpWithoutCrashing(
          FIXED_LOCATION("AllocateImpl", "..\\..\\base\\metrics\\persistent_memory_allocator.cc",
                         742),
          TimeSpan::FromDays(1));
      if (freeptr_word.compare_exchange_strong(freeptr, freeptr + page_free,
                                               std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
        Word(freeptr + kBlockSizeOffset).store(page_free, std::memory_order_relaxed);
        Word(freeptr + kBlockCookieOffset).store(kBlockCookieWasted, std::memory_order_release);
        freeptr += page_free;
      }
      continue;
    }

    // A remainder too small for any record goes with this one.
    uint32_t block_size = size;
    if (page_free - size <= kMaxPageRemainder) {
      block_size = page_free;
      if (uint64_t{freeptr} + page_free > mem_size_) {
        MarkCorrupt(true);
        return kReferenceNull;
      }
    }

    if (!freeptr_word.compare_exchange_strong(freeptr, freeptr + block_size,
                                              std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
      continue;
    }

    // The block is ours now. Its header must be untouched.
    const Reference ref = freeptr;
    if (Word(ref + kBlockSizeOffset).load(std::memory_order_relaxed) != 0 ||
        Word(ref + kBlockCookieOffset).load(std::memory_order_relaxed) != 0 ||
        Word(ref + kBlockTypeIdOffset).load(std::memory_order_relaxed) != 0 ||
        Word(ref + kBlockNextOffset).load(std::memory_order_relaxed) != 0) {
      MarkCorrupt(true);
      return kReferenceNull;
    }

    // Touch each VM page of the payload once, now, rather than at some later
    // write.
    const uint64_t end = uint64_t{ref} + block_size;
    for (uint64_t page = (uint64_t{ref} + kBlockHeaderSize + vm_page_size_ - 1) /
                         vm_page_size_ * vm_page_size_;
         page < end; page += vm_page_size_) {
      *reinterpret_cast<volatile uint8_t*>(base_ + page) = 0;
    }

    // `next` stays 0: the record is not iterable until it is linked.
    Word(ref + kBlockSizeOffset).store(block_size, std::memory_order_relaxed);
    Word(ref + kBlockCookieOffset).store(kBlockCookieAllocated, std::memory_order_release);
    Word(ref + kBlockTypeIdOffset).store(type_id, std::memory_order_release);
    return ref;
  }
}

void* PersistentMemoryAllocator::PayloadOf(Reference ref, uint32_t type_id,
                                           size_t min_size) const {
  if (ref % kAllocAlignment != 0 || ref < kSegmentHeaderSize) return nullptr;
  if (min_size > UINT32_MAX) return nullptr;
  const uint64_t payload_end = uint64_t{ref} + kBlockHeaderSize + min_size;
  if (payload_end > UINT32_MAX || payload_end > mem_size_) return nullptr;
  if (Word(ref + kBlockCookieOffset).load(std::memory_order_acquire) != kBlockCookieAllocated) {
    return nullptr;
  }
  const uint32_t size = Word(ref + kBlockSizeOffset).load(std::memory_order_relaxed);
  if (size < min_size + kBlockHeaderSize || uint64_t{ref} + size > mem_size_) return nullptr;
  if (type_id != 0 &&
      Word(ref + kBlockTypeIdOffset).load(std::memory_order_acquire) != type_id) {
    return nullptr;
  }
  return base_ + ref + kBlockHeaderSize;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::ReferenceOf(
    const void* payload, uint32_t type_id) const {
  const uintptr_t address = reinterpret_cast<uintptr_t>(payload);
  const uintptr_t base = reinterpret_cast<uintptr_t>(base_);
  if (address < base + kBlockHeaderSize || address >= base + mem_size_) return kReferenceNull;
  const uint32_t ref = static_cast<uint32_t>(address - base - kBlockHeaderSize);
  if (ref % kAllocAlignment != 0 || ref < kSegmentHeaderSize) return kReferenceNull;
  if (Word(ref + kBlockCookieOffset).load(std::memory_order_acquire) != kBlockCookieAllocated) {
    return kReferenceNull;
  }
  const uint32_t size = Word(ref + kBlockSizeOffset).load(std::memory_order_relaxed);
  if (size <= kBlockHeaderSize || uint64_t{ref} + size > mem_size_) return kReferenceNull;
  if (type_id != 0 &&
      Word(ref + kBlockTypeIdOffset).load(std::memory_order_acquire) != type_id) {
    return kReferenceNull;
  }
  return ref;
}

size_t PersistentMemoryAllocator::PayloadSize(Reference ref) const {
  const uint32_t size = ValidBlockSize(ref);
  if (size == 0) return 0;
  // No record is allocated without payload.
  if (size == kBlockHeaderSize) {
    MarkCorrupt(true);
    return 0;
  }
  return size - kBlockHeaderSize;
}

bool PersistentMemoryAllocator::ChangeRecordType(Reference ref, uint32_t to_type_id,
                                                 uint32_t from_type_id, bool clear) {
  if (read_only_) return false;
  const uint32_t size = ValidBlockSize(ref);
  if (size == 0) return false;
  std::atomic_ref<uint32_t> type_word = Word(ref + kBlockTypeIdOffset);
  if (clear) {
    // Claim the record while its payload is cleared, so that no other
    // change of type runs at the same time.
    uint32_t expected = from_type_id;
    if (!type_word.compare_exchange_strong(expected, kTypeIdTransitioning,
                                           std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return false;
    }
    const uint32_t words = (size - kBlockHeaderSize) / 4;
    for (uint32_t i = 0; i < words; ++i) {
      Word(ref + kBlockHeaderSize + 4 * i).store(0, std::memory_order_relaxed);
    }
    if (to_type_id == kTypeIdTransitioning) return true;
    from_type_id = kTypeIdTransitioning;
  }
  uint32_t expected = from_type_id;
  return type_word.compare_exchange_strong(expected, to_type_id, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
}

void PersistentMemoryAllocator::LinkForIteration(Reference ref) {
  // A bad reference is the caller's mistake, not damage to the segment.
  if (read_only_ || CheckCorrupt() || ValidBlockSize(ref) == 0) return;

  // Claim the record for linking: 48 marks the end of the queue.
  uint32_t expected_next = kReferenceNull;
  if (!Word(ref + kBlockNextOffset).compare_exchange_strong(expected_next, kReferenceQueue,
                                                            std::memory_order_acq_rel,
                                                            std::memory_order_acquire)) {
    return;
  }

  std::atomic_ref<uint32_t> tail_word = Word(kTailOffset);
  uint32_t tail = tail_word.load(std::memory_order_relaxed);
  // Each pass moves `tail` one block or more along the queue, which cannot
  // be longer than the number of records; more passes mean a loop.
  for (uint32_t passes = 0;; ++passes) {
    if (passes > MaxRecordCount()) {
      MarkCorrupt(true);
      return;
    }
    if (tail != kReferenceQueue && ValidBlockSize(tail) == 0) {
      MarkCorrupt(true);
      return;
    }
    uint32_t next = kReferenceQueue;
    if (Word(tail + kBlockNextOffset).compare_exchange_strong(next, ref,
                                                              std::memory_order_acq_rel,
                                                              std::memory_order_acquire)) {
      // Moving the tail on may fail when another writer already helped.
      uint32_t expected_tail = tail;
      tail_word.compare_exchange_strong(expected_tail, ref, std::memory_order_acq_rel,
                                        std::memory_order_relaxed);
      return;
    }
    // Another writer linked `next` after `tail` and has not yet moved the
    // tail on: do that for it, then try again at the new tail.
    if (ValidBlockSize(next) == 0) {
      MarkCorrupt(true);
      return;
    }
    uint32_t expected_tail = tail;
    if (tail_word.compare_exchange_strong(expected_tail, next, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
      tail = next;
    } else {
      tail = expected_tail;
    }
  }
}

bool PersistentMemoryAllocator::CheckCorrupt() const {
  if (corrupt_.load(std::memory_order_acquire)) return true;
  if ((Word(kFlagsOffset).load(std::memory_order_acquire) & kFlagCorrupt) == 0) return false;
  corrupt_.store(true, std::memory_order_release);
  return true;
}

bool PersistentMemoryAllocator::SegmentFull() const {
  return (Word(kFlagsOffset).load(std::memory_order_acquire) & kFlagFull) != 0;
}

void PersistentMemoryAllocator::MarkCorrupt(bool allow_write) const {
  // The local flag is taken first, so that of several threads finding the
  // damage at once only one reports it.
  const bool seen_here = corrupt_.exchange(true, std::memory_order_acq_rel);
  const bool seen_elsewhere =
      (Word(kFlagsOffset).load(std::memory_order_acquire) & kFlagCorrupt) != 0;
  if (!seen_here && !seen_elsewhere) {
    if (ShouldEmitLogMessage(LOGGING_ERROR)) {
      LogMessage(kCorruptionLogFile, kCorruptionLogLine, LOGGING_ERROR).stream()
          << "Corruption detected in shared-memory segment.";
    }
    if (!errors_histogram_.empty()) RecordSparseHistogram(errors_histogram_.c_str(), 1);
  }
  if (allow_write && !read_only_) {
    Word(kFlagsOffset).fetch_or(kFlagCorrupt, std::memory_order_acq_rel);
  }
}

}  // namespace base
