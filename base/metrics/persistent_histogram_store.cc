/*
 * Makes histograms whose data lives in records of a persistent memory segment, and rebuilds them
 * from records already there. A new one goes through AllocateHistogram, which writes the record
 * and hands out its reference; the caller then passes that reference to FinalizeHistogram to link
 * or abandon the record. Existing ones are found by ImportToRecorder and checked by GetHistogram.
 * Both ways meet in CreateHistogram, which reads the record again and, for bucketed kinds,
 * validates it against its boundary table. Boundary records are shared between histograms through
 * the reference each table remembers.
 */
#include "base/metrics/persistent_histogram_store.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/metrics/bucket_range_table.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/lazy_persistent_allocation.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

// A plain pointer without ownership: whoever sets a store must keep it alive while it can still be
// read from here.
constinit std::atomic<PersistentHistogramStore*> g_current_store{nullptr};

// A bucket count beyond this cannot be a table of this format.
constexpr uint32_t kMaximumBucketCount = 0x3FFFFFFE;

// The fixed fields of a record, read once: the segment may change under the
// reader, so every check and every use works on this copy.
struct RecordHeader {
  int32_t kind;
  int32_t flags;
  int32_t minimum;
  int32_t maximum;
  uint32_t bucket_count;
  uint32_t ranges_reference;
  uint32_t ranges_checksum;
};
// The copy must end just before counts_reference, the atomic word other writers may be changing. A
// field added to HistogramRecord ahead of it must be added to RecordHeader as well.
static_assert(sizeof(RecordHeader) == offsetof(HistogramRecord, counts_reference));

RecordHeader ReadHeader(const HistogramRecord* record) {
  RecordHeader header;
  std::memcpy(&header, record, sizeof(header));
  return header;
}

// Reads the first eight bytes of the metadata as the id. memcpy avoids reading the structure
// through a pointer of another type.
uint64_t ReadId(const HistogramSampleMetadata& metadata) {
  uint64_t id;
  std::memcpy(&id, &metadata, sizeof(id));
  return id;
}

}  // namespace

PersistentHistogramStore* PersistentHistogramStore::Current() {
  return g_current_store.load(std::memory_order_acquire);
}

PersistentHistogramStore* PersistentHistogramStore::SetCurrentForTesting(
    PersistentHistogramStore* store) {
  // Returns the store that was current before, so a test can put it back.
  return g_current_store.exchange(store, std::memory_order_acq_rel);
}

// The index and the import iterator are built from allocator_.get(), so the class must declare
// allocator_ before both of them: members are initialized in declaration order, whatever the order
// written here.
PersistentHistogramStore::PersistentHistogramStore(
    std::unique_ptr<PersistentMemoryAllocator> allocator, WidePath segment_path,
    std::unique_ptr<RangeTableRegistry> range_tables)
    : allocator_(std::move(allocator)),
      range_tables_(std::move(range_tables)),
      sample_map_index_(allocator_.get()),
      import_iterator_(allocator_.get()),
      segment_path_(std::move(segment_path)) {}

PersistentHistogramStore::~PersistentHistogramStore() = default;

// Writes a record that is not yet linked for iteration; FinalizeHistogram does that, or abandons
// it. The early returns leave *reference at 0.
std::unique_ptr<BaseHistogram> PersistentHistogramStore::AllocateHistogram(
    HistogramKind kind, std::string_view name, int32_t min, int32_t max,
    const BucketRangeTable* table, int32_t flags, uint32_t* reference) {
  *reference = 0;
  if (allocator_->CheckCorrupt()) return nullptr;

  // Room for the fixed fields, the name and its terminator: a 10-character name needs kNameOffset
  // + 11 bytes. Short names are raised to kMinimumSize, the least that GetHistogram accepts.
  const size_t record_size =
      std::max(name.size() + HistogramRecord::kNameOffset + 1, HistogramRecord::kMinimumSize);
  const uint32_t record_reference =
      allocator_->Allocate(record_size, PersistentRecordType::kHistogram);
  HistogramRecord* record = nullptr;
  if (record_reference != 0) {
    void* const payload =
        allocator_->PayloadOf(record_reference, PersistentRecordType::kHistogram, record_size);
    if (payload != nullptr) {
      auto* const bytes = static_cast<uint8_t*>(payload);
      // The size computed above is at least kMinimumSize, so this stays inside the payload. It
      // comes first so that it cannot wipe the name and fields written next.
      std::memset(bytes, 0, HistogramRecord::kMinimumSize);
      std::memcpy(bytes + HistogramRecord::kNameOffset, name.data(), name.size());
      bytes[HistogramRecord::kNameOffset + name.size()] = 0;
      record = static_cast<HistogramRecord*>(payload);
      record->kind = static_cast<int32_t>(kind);
      record->flags = flags | BaseHistogram::kPersistentFlag;
      record->counts_reference.store(0, std::memory_order_relaxed);
    }
  }

  if (kind != HistogramKind::kSparseHistogram) {
    if (table == nullptr || table->size() < 2) return nullptr;
    const uint32_t ranges_reference = BoundaryRecordFor(*table);
    if (ranges_reference == 0) return nullptr;
    if (record != nullptr) {
      record->minimum = min;
      record->maximum = max;
      // A table holds one boundary more than there are buckets: 5 entries make 4 buckets.
      record->bucket_count = static_cast<uint32_t>(table->size() - 1);
      record->ranges_reference = ranges_reference;
      record->ranges_checksum = table->checksum();
    }
  }
  if (record == nullptr) return nullptr;

  // The record just written is checked like any other, so min and max must agree with the table's
  // second and second-to-last boundaries or the result is null.
  std::unique_ptr<BaseHistogram> histogram = CreateHistogram(record, name);
  *reference = record_reference;
  // Pairs with the acquire load in ImportToRecorder, which passes over this record.
  last_created_.store(record_reference, std::memory_order_release);
  return histogram;
}

// Completes what AllocateHistogram began. A registered histogram's record is linked, so that
// iteration over the segment can find it; otherwise its type is changed from kHistogram to
// abandoned, and lookups by kHistogram no longer match it.
void PersistentHistogramStore::FinalizeHistogram(uint32_t reference, bool registered) {
  if (registered) {
    allocator_->LinkForIteration(reference);
    return;
  }
  allocator_->ChangeRecordType(reference, PersistentMemoryAllocator::kTypeIdAbandoned,
                               PersistentRecordType::kHistogram, false);
}

// Rebuilds a histogram from a record that any writer of the segment may have damaged. Every
// mismatch gives null, without a report.
std::unique_ptr<BaseHistogram> PersistentHistogramStore::GetHistogram(uint32_t reference) {
  void* const payload = allocator_->PayloadOf(reference, PersistentRecordType::kHistogram,
                                              HistogramRecord::kMinimumSize);
  if (payload == nullptr) return nullptr;
  const size_t payload_size = allocator_->PayloadSize(reference);
  if (payload_size < HistogramRecord::kMinimumSize) return nullptr;
  const auto* const bytes = static_cast<const char*>(payload);
  // The last payload byte must be 0, which shows that the name is terminated within the record.
  if (bytes[payload_size - 1] != 0) return nullptr;
  // A copy: what the checks pass is what the histogram is made with.
  const char* const stored_name = bytes + HistogramRecord::kNameOffset;
  // The length is bounded again because the segment can change after the check above. strnlen
  // stops at the payload's end even if the terminator has gone.
  const std::string name(stored_name,
                         strnlen(stored_name, payload_size - HistogramRecord::kNameOffset));
  if (name.empty()) return nullptr;

  auto* const record = static_cast<HistogramRecord*>(payload);
  const uint64_t unlogged_id = ReadId(record->samples_metadata);
  const uint64_t logged_id = ReadId(record->logged_metadata);
  if (unlogged_id == 0 || logged_id == 0) return nullptr;
  // The logged id may equal the unlogged one or be one greater: for an unlogged id of 100, 100 and
  // 101 pass and 99 does not.
  if (logged_id != unlogged_id && logged_id != unlogged_id + 1) return nullptr;
  // Ties the name to the id, so a change to either one alone is noticed.
  if (HashHistogramName(name) != unlogged_id) return nullptr;
  return CreateHistogram(record, name);
}

std::unique_ptr<BaseHistogram> PersistentHistogramStore::CreateHistogram(HistogramRecord* record,
                                                                         std::string_view name) {
  // Histograms keep their name for the life of the process, and the
  // segment's copy may be changed by any writer: keep a copy of our own.
  const char* const kept_name = InternHistogramName(name);
  const int32_t kind = ReadHeader(record).kind;
  if (kind == static_cast<int32_t>(HistogramKind::kSparseHistogram)) {
    // A sparse histogram takes the store itself instead of a boundary table and counts, so none of
    // the bucket checks apply to it.
    auto histogram = std::make_unique<SparseHistogram>(kept_name, this, &record->samples_metadata,
                                                       &record->logged_metadata);
    histogram->SetFlags(ReadHeader(record).flags);
    return histogram;
  }
  return CreateBucketedHistogram(record, kept_name);
}

std::unique_ptr<BaseHistogram> PersistentHistogramStore::CreateBucketedHistogram(
    HistogramRecord* record, const char* name) {
  // One copy serves all the checks and uses below. It is a second read of the segment, so the kind
  // is tested again although CreateHistogram has already looked at it.
  const RecordHeader header = ReadHeader(record);
  if (header.kind < static_cast<int32_t>(HistogramKind::kHistogram) ||
      header.kind > static_cast<int32_t>(HistogramKind::kCustomHistogram)) {
    return nullptr;
  }
  if (header.bucket_count < 2 || header.bucket_count > kMaximumBucketCount) return nullptr;
  // For 4 buckets this is 5 boundaries, or 20 bytes. At kMaximumBucketCount the table takes 4 *
  // 0x3FFFFFFF = 0xFFFFFFFC bytes, which still fits in 32 bits.
  const size_t entry_count = size_t{header.bucket_count} + 1;
  const void* const stored_ranges = allocator_->PayloadOf(
      header.ranges_reference, PersistentRecordType::kBucketRanges, 4 * entry_count);
  if (stored_ranges == nullptr) return nullptr;

  std::vector<int32_t> entries(entry_count);
  // Copied out before the checks, so the values tested are the values put in the table.
  std::memcpy(entries.data(), stored_ranges, 4 * entry_count);
  auto table = std::make_unique<BucketRangeTable>(entry_count);
  for (size_t i = 0; i < entry_count; ++i) {
    // Boundaries must rise strictly: 1, 5, 5 is refused as well as 1, 5, 4.
    if (i > 0 && entries[i] <= entries[i - 1]) return nullptr;
    table->set_range(i, entries[i]);
  }
  table->UpdateChecksum();
  if (table->checksum() != header.ranges_checksum) return nullptr;
  // The lowest and highest boundaries lie outside the declared range. With boundaries 0, 1, 10,
  // 100, 1000 the bucket count is 4, the minimum must be range(1) = 1 and the maximum range(3) =
  // 100.
  if (table->range(1) != header.minimum) return nullptr;
  if (table->range(header.bucket_count - 1) != header.maximum) return nullptr;
  // Ownership passes to the registry here, so only the returned table may be used from now on.
  const BucketRangeTable* const canonical = RegisterTable(std::move(table));

  // Eight bytes a bucket, split into two halves of four: for 4 buckets, 32 bytes with the logged
  // counts starting at byte 16.
  const size_t counts_size = 8 * size_t{header.bucket_count};
  const uint32_t counts_reference = record->counts_reference.load(std::memory_order_acquire);
  // A reference of 0 is fine and means that no counts have been allocated yet. Any other value
  // must name a counts record of sufficient size; refusing it here avoids the report GetUntyped
  // would make on first use.
  if (counts_reference != 0 &&
      allocator_->PayloadOf(counts_reference, PersistentRecordType::kHistogramCounts,
                            counts_size) == nullptr) {
    return nullptr;
  }
  // Both allocations share the record's counts_reference, so whichever is used first allocates the
  // whole record for the two.
  const LazyPersistentAllocation counts(allocator_.get(), &record->counts_reference,
                                        PersistentRecordType::kHistogramCounts, counts_size, 0);
  const LazyPersistentAllocation logged_counts(allocator_.get(), &record->counts_reference,
                                               PersistentRecordType::kHistogramCounts, counts_size,
                                               counts_size / 2);

  std::unique_ptr<BaseHistogram> histogram;
  switch (static_cast<HistogramKind>(header.kind)) {
    case HistogramKind::kHistogram:
      histogram = std::make_unique<Histogram>(name, canonical, counts, logged_counts,
                                              &record->samples_metadata, &record->logged_metadata);
      break;
    case HistogramKind::kLinearHistogram:
      histogram =
          std::make_unique<LinearHistogram>(name, canonical, counts, logged_counts,
                                            &record->samples_metadata, &record->logged_metadata);
      break;
    case HistogramKind::kBooleanHistogram:
      histogram =
          std::make_unique<BooleanHistogram>(name, canonical, counts, logged_counts,
                                             &record->samples_metadata, &record->logged_metadata);
      break;
    case HistogramKind::kCustomHistogram:
      histogram =
          std::make_unique<CustomHistogram>(name, canonical, counts, logged_counts,
                                            &record->samples_metadata, &record->logged_metadata);
      break;
    default:
      return nullptr;
  }
  // Taken from the checked copy, not read from the segment again.
  histogram->SetFlags(header.flags);
  return histogram;
}

void PersistentHistogramStore::ImportToRecorder() {
  const uint32_t last_created = last_created_.load(std::memory_order_acquire);
  for (;;) {
    // The iterator is a member, so each call goes on from where the last one stopped and does not
    // start over.
    const uint32_t reference = import_iterator_.NextOfType(PersistentRecordType::kHistogram);
    if (reference == 0) return;
    // Only the latest record this store created is skipped; earlier ones, once linked, are rebuilt
    // and passed to Register.
    if (reference == last_created) continue;
    std::unique_ptr<BaseHistogram> histogram = GetHistogram(reference);
    // A record that cannot be rebuilt ends this call, and records after it wait for the next one.
    if (histogram == nullptr) return;
    StatisticsRecorder::Register(std::move(histogram));
  }
}

std::unique_ptr<SampleMapRecordCursor> PersistentHistogramStore::CreateSampleMapCursor(
    uint64_t id) {
  return sample_map_index_.CreateCursor(id);
}

// Returns the reference of a record in this segment holding the table's boundaries, reusing one
// where possible, or 0 if none can be made.
uint32_t PersistentHistogramStore::BoundaryRecordFor(const BucketRangeTable& table) {
  // A table remembers the record of the segment it was first written to;
  // a table of another segment (an earlier store) is written anew here.
  uint32_t remembered = table.persistent_reference();
  // The contents are compared, not just the reference, since the same number may name an unrelated
  // record in this segment.
  if (remembered != 0 && IsBoundaryRecordOf(remembered, table)) return remembered;

  const size_t size = 4 * table.size();
  const uint32_t made = allocator_->Allocate(size, PersistentRecordType::kBucketRanges);
  if (made == 0) return 0;
  auto* const payload =
      static_cast<uint8_t*>(allocator_->PayloadOf(made, PersistentRecordType::kBucketRanges, size));
  if (payload == nullptr) return 0;
  // All entries are written before the exchange below makes the reference visible to other
  // threads.
  for (size_t i = 0; i < table.size(); ++i) {
    const int32_t entry = table.range(i);
    std::memcpy(payload + 4 * i, &entry, sizeof(entry));
  }

  // The exchange expects the value read at the start. When it fails, remembered is taken to hold
  // the reference another thread stored meanwhile.
  if (table.ExchangePersistentReference(remembered, made)) return made;
  // Another thread wrote the table at the same time: share its record when
  // it is of this segment.
  if (remembered != 0 && IsBoundaryRecordOf(remembered, table)) {
    allocator_->ChangeRecordType(made, PersistentMemoryAllocator::kTypeIdAbandoned,
                                 PersistentRecordType::kBucketRanges, false);
    return remembered;
  }
  // The table remembers a record that does not match in this segment, so the new one is used for
  // this histogram without being remembered.
  return made;
}

// True when the reference names a boundary record with room for the table and each of the table's
// entries equals the stored one.
bool PersistentHistogramStore::IsBoundaryRecordOf(uint32_t reference,
                                                  const BucketRangeTable& table) const {
  const size_t size = 4 * table.size();
  const auto* const payload = static_cast<const uint8_t*>(
      allocator_->PayloadOf(reference, PersistentRecordType::kBucketRanges, size));
  if (payload == nullptr) return false;
  for (size_t i = 0; i < table.size(); ++i) {
    int32_t entry;
    std::memcpy(&entry, payload + 4 * i, sizeof(entry));
    if (entry != table.range(i)) return false;
  }
  return true;
}

const BucketRangeTable* PersistentHistogramStore::RegisterTable(
    std::unique_ptr<BucketRangeTable> table) {
  // Without a registry of its own the store uses the process-wide recorder. The lock below guards
  // only the store's own registry, so it is not taken on this path.
  if (range_tables_ == nullptr) return StatisticsRecorder::RegisterRanges(std::move(table));
  AutoLock hold(range_tables_lock_);
  return range_tables_->RegisterOrFind(std::move(table));
}

}  // namespace base
