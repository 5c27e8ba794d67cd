/*
 * Turns a shared 32-bit reference word into a span over a record's payload, allocating the record
 * the first time the word is found to be 0. GetUntyped loads the word, allocates and publishes by
 * compare-and-swap if needed, then has the allocator check the reference by type and size,
 * whichever way it was obtained. A reference that fails the check goes to ReportUnusableRecord,
 * which sets crash keys and raises a non-fatal report. No payload pointer is kept, so each call
 * starts again from the word.
 */
#include "base/metrics/lazy_persistent_allocation.h"

#include <optional>
#include <string_view>

#include "base/check.h"
#include "base/debug/crash_keys.h"
#include "base/location.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

std::string_view TrueOrFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

LazyPersistentAllocation::LazyPersistentAllocation(PersistentMemoryAllocator* allocator,
                                                   std::atomic<uint32_t>* reference,
                                                   uint32_t type_id, size_t size,
                                                   size_t offset)
    : allocator_(allocator),
      type_id_(type_id),
      size_(static_cast<uint32_t>(size)),
      offset_(static_cast<uint32_t>(offset)),
      reference_(reference) {
  // The checks look at the size_t parameters, not the members: the casts above have already cut
  // those to 32 bits, and a size of 2^32 would be stored as 0.
  CHECK(size <= UINT32_MAX);
  CHECK(offset <= UINT32_MAX);
  // Keeps size_ - offset_ in GetUntyped from wrapping. An offset equal to the size is allowed and
  // gives an empty tail.
  CHECK(offset <= size);
}

LazyPersistentAllocation::LazyPersistentAllocation(const LazyPersistentAllocation&) = default;

LazyPersistentAllocation::~LazyPersistentAllocation() = default;

uint32_t LazyPersistentAllocation::reference() const {
  return reference_ ? reference_->load(std::memory_order_acquire) : 0;
}

std::span<uint8_t> LazyPersistentAllocation::GetUntyped() const {
  PersistentMemoryAllocator* const allocator = allocator_.get();
  if (!allocator || !reference_) return {};
  std::atomic<uint32_t>& word = *reference_;

  uint32_t ref = word.load(std::memory_order_acquire);
  const bool ref_found = ref != 0;
  bool raced = false;
  if (!ref_found) {
    // Asks for the full size_, not just the part after offset_, because holders of the same word
    // with other offsets will use this record too.
    ref = allocator->AllocateImpl(size_, type_id_);
    allocator->RecordUsedSize(ref == 0 ? 0 : size_);
    if (ref == 0) return {};
    uint32_t existing = 0;
    // The swap succeeds only if the word is still 0. On failure it loads the winner's reference
    // into existing, with acquire order so that the winner's earlier writes are visible.
    if (!word.compare_exchange_strong(existing, ref, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      // Another writer published its record first: abandon this one and
      // use that.
      raced = true;
      allocator->ChangeRecordType(ref, PersistentMemoryAllocator::kTypeIdAbandoned, type_id_,
                                  false);
      ref = existing;
    }
  }

  // For size 32 and offset 8 the span covers payload bytes 8 to 31, 24 in all.
  if (void* payload = allocator->PayloadOf(ref, type_id_, size_)) {
    return {static_cast<uint8_t*>(payload) + offset_, size_ - offset_};
  }
  ReportUnusableRecord(ref, ref_found, raced);
  return {};
}

void LazyPersistentAllocation::ReportUnusableRecord(uint32_t ref, bool ref_found,
                                                    bool raced) const {
  const PersistentMemoryAllocator& allocator = *allocator_;
  const uint32_t freeptr = allocator.Word(PersistentMemoryAllocator::kFreeptrOffset)
                               .load(std::memory_order_relaxed);
  const uint32_t cookie = allocator.Word(PersistentMemoryAllocator::kCookieOffset)
                              .load(std::memory_order_relaxed);

  // A named local, so that the keys are still set when either report below is made.
  const ScopedCrashKeys keys({
      {CrashKeyId::kPersistentMemoryAllocatorFull, TrueOrFalse(allocator.SegmentFull())},
      {CrashKeyId::kPersistentMemoryAllocatorCorrupted, TrueOrFalse(allocator.CheckCorrupt())},
      {CrashKeyId::kPersistentMemoryAllocatorFreeptr, UintToString(freeptr)},
      {CrashKeyId::kPersistentMemoryAllocatorCookie, UintToString(cookie)},
      {CrashKeyId::kPersistentMemoryAllocatorRef, UintToString(ref)},
      {CrashKeyId::kPersistentMemoryAllocatorRefFound, TrueOrFalse(ref_found)},
      {CrashKeyId::kPersistentMemoryAllocatorRaced, TrueOrFalse(raced)},
      {CrashKeyId::kPersistentMemoryAllocatorTypeUnderscore, UintToString(type_id_)},
      {CrashKeyId::kPersistentMemoryAllocatorSizeUnderscore, UintToString(size_)},
  });

  if (ref == PersistentMemoryAllocator::kBlockCookieAllocated) {
    // The word holds a block cookie: it was probably written over by a
    // header. Its neighbours tell by what.
    const ScopedCrashKeys neighbour_keys({
        {CrashKeyId::kPersistentMemoryAllocatorRefBefore,
         UintToString(reference_.Advanced(-1)->load(std::memory_order_relaxed))},
        {CrashKeyId::kPersistentMemoryAllocatorRefAfter,
         UintToString(reference_.Advanced(1)->load(std::memory_order_relaxed))},
    });
    // File name and line are fixed text that the unit test looks for: 1347 for this case, 1353 for
    // the other. They do not follow the code when it moves.
    CheckFailure::ForNotReachedNonFatal(
        FIXED_LOCATION("GetUntyped", "..\\..\\base\\metrics\\persistent_memory_allocator.cc",
                       1347));
    return;
  }
  CheckFailure::ForNotReachedNonFatal(
      FIXED_LOCATION("GetUntyped", "..\\..\\base\\metrics\\persistent_memory_allocator.cc", 1353));
}

}  // namespace base
