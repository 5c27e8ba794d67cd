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

// The reports name the allocator's file.
constexpr char kReportFile[] = "..\\..\\base\\metrics\\persistent_memory_allocator.cc";
constexpr int kCookieAsReferenceLine = 1347;
constexpr int kUnusableRecordLine = 1353;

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
  CHECK(size <= UINT32_MAX);
  CHECK(offset <= UINT32_MAX);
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
    ref = allocator->AllocateImpl(size_, type_id_);
    allocator->RecordUsedSize(ref == 0 ? 0 : size_);
    if (ref == 0) return {};
    uint32_t existing = 0;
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

  ScopedCrashKey full_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorFull),
                          TrueOrFalse(allocator.SegmentFull()));
  ScopedCrashKey corrupted_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorCorrupted),
                               TrueOrFalse(allocator.CheckCorrupt()));
  ScopedCrashKey freeptr_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorFreeptr),
                             UintToString(freeptr));
  ScopedCrashKey cookie_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorCookie),
                            UintToString(cookie));
  ScopedCrashKey ref_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorRef),
                         UintToString(ref));
  ScopedCrashKey ref_found_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorRefFound),
                               TrueOrFalse(ref_found));
  ScopedCrashKey raced_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorRaced),
                           TrueOrFalse(raced));
  ScopedCrashKey type_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorTypeUnderscore),
                          UintToString(type_id_));
  ScopedCrashKey size_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorSizeUnderscore),
                          UintToString(size_));

  if (ref == PersistentMemoryAllocator::kBlockCookieAllocated) {
    // The word holds a block cookie: it was probably written over by a
    // header. Its neighbours tell by what.
    ScopedCrashKey before_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorRefBefore),
                              UintToString(reference_.Advanced(-1)->load(std::memory_order_relaxed)));
    ScopedCrashKey after_key(GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorRefAfter),
                             UintToString(reference_.Advanced(1)->load(std::memory_order_relaxed)));
    CheckFailure::ForNotReachedNonFatal(
        SourceLocation::Capture("GetUntyped", kReportFile, kCookieAsReferenceLine));
    return;
  }
  CheckFailure::ForNotReachedNonFatal(
      SourceLocation::Capture("GetUntyped", kReportFile, kUnusableRecordLine));
}

}  // namespace base
