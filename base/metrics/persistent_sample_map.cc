/*
 * Counts sparse samples by caching, for each value, the address of a 32-bit count that is read and
 * changed through atomics. Writers go through CountStorageFor, which tries the cached address,
 * then records already in the segment, then a new record, then the heap. Whole-set readers call
 * ImportRecords first, so that records filed by other processes since the last call are mapped
 * before the walk or the sum. The cursor keeps its place between those calls, and the cache only
 * grows. The iterators walk the cache and read a count at the moment of Get.
 */
#include "base/metrics/persistent_sample_map.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "base/check.h"
#include "base/debug/crash_keys.h"
#include "base/location.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/sample_map_record_index.h"

namespace base {

namespace {

// Other processes change the same counts. An atomic_ref that fell back on locks would use locks
// private to one process, which exclude nobody else.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
// A count sits at payload offset 12, a multiple of 4, so it is aligned whenever the payload itself
// is.
static_assert(std::atomic_ref<int32_t>::required_alignment == 4);

int32_t LoadCount(int32_t* count) {
  return std::atomic_ref<int32_t>(*count).load(std::memory_order_relaxed);
}

// Wraps like the segment's other counts: signed atomic arithmetic is two's
// complement.
void AddToCount(int32_t* count, int32_t delta) {
  std::atomic_ref<int32_t>(*count).fetch_add(delta, std::memory_order_relaxed);
}

// The id and value of a sample-map record's payload.
void ReadRecord(const void* payload, uint64_t* id, int32_t* value) {
  const auto* bytes = static_cast<const uint8_t*>(payload);
  std::memcpy(id, bytes + PersistentSampleMap::kIdOffset, sizeof(*id));
  std::memcpy(value, bytes + PersistentSampleMap::kValueOffset, sizeof(*value));
}

int32_t* CountOfRecord(void* payload) {
  return reinterpret_cast<int32_t*>(static_cast<uint8_t*>(payload) +
                                    PersistentSampleMap::kCountOffset);
}

// Walks the non-zero counts of a PersistentSampleMap in value order; the
// extracting form takes each count it reports by exchanging it with 0.
class PersistentSampleMapIterator : public SampleCountIterator {
 public:
  PersistentSampleMapIterator(const PersistentSampleMap::CountMap& counts, bool extracting)
      : position_(counts.begin()), end_(counts.end()), extracting_(extracting) {
    // Start on a non-zero count or at the end, so that Done is right before the first Next.
    SkipEmptyEntries();
  }
  ~PersistentSampleMapIterator() override = default;

  bool Done() const override { return position_ == end_; }

  void Next() override {
    CHECK(!Done());
    ++position_;
    SkipEmptyEntries();
  }

  void Get(int32_t* min, int64_t* max, int32_t* count) override {
    CHECK(!Done());
    *min = position_->first;
    *max = static_cast<int64_t>(position_->first) + 1;
    // One exchange both reads and clears, so an add from another process lands either in the
    // reported count or in what is left for later. A separate load and store could lose it. When
    // extracting, a second Get at the same position reports only what was added in between.
    std::atomic_ref<int32_t> stored(*position_->second);
    *count = extracting_ ? stored.exchange(0, std::memory_order_relaxed)
                         : stored.load(std::memory_order_relaxed);
  }

 private:
  void SkipEmptyEntries() {
    while (position_ != end_ && LoadCount(position_->second) == 0) ++position_;
  }

  PersistentSampleMap::CountMap::const_iterator position_;
  const PersistentSampleMap::CountMap::const_iterator end_;
  const bool extracting_;
};

}  // namespace

PersistentSampleMap::PersistentSampleMap(uint64_t id, PersistentHistogramStore* store,
                                         HistogramSampleMetadata* metadata)
    : HistogramSampleSet(id, metadata), store_(store) {}

PersistentSampleMap::~PersistentSampleMap() = default;

void PersistentSampleMap::Accumulate(int32_t value, int32_t count) {
  AddToCount(CountStorageFor(value), count);
  // Widen before multiplying: a count of 4 at value 1 << 30 gives 4294967296, past the range of
  // int32_t.
  IncreaseSumAndCount(static_cast<int64_t>(count) * value, count);
}

int32_t PersistentSampleMap::GetCount(int32_t value) const {
  const auto it = sample_counts_.find(value);
  // A value not yet cached is searched for among the records not yet imported. Finding none gives
  // 0 and, unlike CountStorageFor, makes no record.
  int32_t* const count = it != sample_counts_.end() ? it->second : ImportRecords(value);
  return count == nullptr ? 0 : LoadCount(count);
}

int32_t PersistentSampleMap::TotalCount() const {
  ImportRecords(std::nullopt);
  // Sum in unsigned, where overflow wraps; signed overflow would be undefined.
  uint32_t total = 0;
  for (const auto& [value, count] : sample_counts_) {
    total += static_cast<uint32_t>(LoadCount(count));
  }
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::Iterate() const {
  ImportRecords(std::nullopt);
  return std::make_unique<PersistentSampleMapIterator>(sample_counts_, false);
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::IterateExtracting() {
  ImportRecords(std::nullopt);
  return std::make_unique<PersistentSampleMapIterator>(sample_counts_, true);
}

bool PersistentSampleMap::IsDefinitelyEmpty() const {
  NOTREACHED();
  return false;
}

bool PersistentSampleMap::AddSubtract(SampleCountIterator* iterator, Operator op) {
  for (; !iterator->Done(); iterator->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    iterator->Get(&min, &max, &count);
    // This comes before the width test, so an empty entry of any width is accepted, and no record
    // is made for a value with nothing to add.
    if (count == 0) continue;
    // Compare in 64 bits, since min + 1 would overflow at 2147483647. An entry such as [0, 10) is
    // refused, while entries handled before it stay applied.
    if (static_cast<int64_t>(min) + 1 != max) return false;
    // Negating in unsigned turns 2 into 4294967294, which is -2 as int32_t. The lowest int32_t
    // maps to itself instead of overflowing.
    const int32_t delta =
        op == ADD ? count : static_cast<int32_t>(0u - static_cast<uint32_t>(count));
    AddToCount(CountStorageFor(min), delta);
  }
  return true;
}

uint32_t PersistentSampleMap::CreatePersistentRecord(PersistentMemoryAllocator* allocator,
                                                     uint64_t id, int32_t value) {
  const uint32_t reference =
      allocator->Allocate(kRecordSize, PersistentRecordType::kSampleMapRecord);
  void* const payload =
      reference == 0
          ? nullptr
          : allocator->PayloadOf(reference, PersistentRecordType::kSampleMapRecord, kRecordSize);
  if (payload == nullptr) {
    // A full segment is expected sooner or later; the caller counts on the
    // heap from now on.
    if (allocator->SegmentFull()) return 0;
    const bool corrupt = allocator->CheckCorrupt();
    ScopedCrashKey corrupted_key(GetCrashKey(CrashKeyId::kPersistentSampleMapCorrupted),
                                 corrupt ? "true" : "false");
    CheckFailure::ForNotReachedNonFatal(
        FIXED_LOCATION("CreatePersistentRecord",
                       "..\\..\\base\\metrics\\persistent_sample_map.cc", 215))
            .stream()
        << "corrupt=" << (corrupt ? 1 : 0);
    return 0;
  }

  auto* const bytes = static_cast<uint8_t*>(payload);
  std::memcpy(bytes + kIdOffset, &id, sizeof(id));
  std::memcpy(bytes + kValueOffset, &value, sizeof(value));
  std::atomic_ref<int32_t>(*CountOfRecord(payload)).store(0, std::memory_order_relaxed);
  // Link last: once linked, the record can be met by other readers, which must find its id, value
  // and zero count in place.
  allocator->LinkForIteration(reference);
  return reference;
}

uint32_t PersistentSampleMap::NextRecord(PersistentMemoryAllocator::RecordIterator* iterator,
                                         uint64_t* id, int32_t* value) {
  const uint32_t reference = iterator->NextOfType(PersistentRecordType::kSampleMapRecord);
  if (reference == 0) return 0;
  const void* const payload = iterator->allocator()->PayloadOf(
      reference, PersistentRecordType::kSampleMapRecord, kRecordSize);
  if (payload == nullptr) return 0;
  ReadRecord(payload, id, value);
  return reference;
}

int32_t* PersistentSampleMap::CountStorageFor(int32_t value) {
  const auto it = sample_counts_.find(value);
  if (it != sample_counts_.end()) return it->second;
  if (int32_t* const imported = ImportRecords(value)) return imported;
  if (cursor_ != nullptr && cursor_->CreateRecord(value) != 0) {
    // Fetch the address through the cursor rather than from the new reference, so that the cursor
    // moves past the record and the cache is filled in one place.
    if (int32_t* const made = ImportRecords(value)) return made;
  }
  // No record for the value can be had (or the one just made cannot be
  // found again): count on the heap, for the rest of the process.
  int32_t* const heap_count = new int32_t(0);
  sample_counts_.emplace(value, heap_count);
  return heap_count;
}

int32_t* PersistentSampleMap::ImportRecords(std::optional<int32_t> until) const {
  PersistentHistogramStore* const store = store_.get();
  if (store == nullptr) return nullptr;
  // The cursor is made on first use and then kept, because its position is what limits later calls
  // to records not seen before.
  if (cursor_ == nullptr) cursor_ = store->CreateSampleMapCursor(id());
  const PersistentMemoryAllocator* const allocator = store->allocator();

  for (;;) {
    const std::vector<uint32_t> references = cursor_->NextRecords(until);
    if (references.empty()) return nullptr;
    for (const uint32_t reference : references) {
      void* const payload =
          allocator->PayloadOf(reference, PersistentRecordType::kSampleMapRecord, kRecordSize);
      if (payload == nullptr) continue;
      uint64_t record_id = 0;
      int32_t value = 0;
      ReadRecord(payload, &record_id, &value);
      // Read again: another writer may have changed the record since the
      // index filed it.
      if (record_id != id()) continue;
      // An address already cached for the value stays in use; a second record of the same value
      // does not replace it.
      const auto [it, inserted] = sample_counts_.try_emplace(value, CountOfRecord(payload));
      // Returning here drops the rest of the batch, so this relies on NextRecords ending a batch
      // at the value asked for.
      if (until.has_value() && value == *until) return it->second;
    }
  }
}

}  // namespace base
