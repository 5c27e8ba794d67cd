// PersistentSampleMap: the sample set of a sparse histogram whose samples
// live in a persistent segment, one small record per sample value.
//
//   PersistentSampleMap samples(HashHistogramName(name), store,
//                               &record->samples_metadata);
//   samples.Accumulate(-7, 1);   // finds or makes the record of -7
//
// Each value's count is the count field of a sample-map record (type
// PersistentRecordType::kSampleMapRecord, 16 bytes, little-endian):
//    0  uint64  id of the sample set (the histogram's name hash, plus 1 for
//               its logged samples)
//    8  int32   sample value
//   12  int32   count, changed only atomically
// Records are linked for iteration when made, so every process that maps the
// segment finds them through the store's SampleMapRecordIndex and adds to
// the same counts. The set keeps an ordered map from value to the address of
// its count; values recorded by others are imported as they are needed.
//
// When a record cannot be made (the segment is full, or damaged), the value
// counts on the heap instead, for the rest of the process: recording goes
// on, but other readers do not see that value. A full segment falls back
// silently; any other failure is reported first (crash key
// "PersistentSampleMap-corrupted" and a non-fatal unreachable-code report).
//
// Threading: not thread-safe itself; the owning histogram's lock serializes
// every access, iterators included. The counts are shared with other
// processes through atomic operations. The store must outlive the set.
#ifndef BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
#define BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/metrics/histogram_sample_set.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class PersistentHistogramStore;
class SampleMapRecordCursor;

class PersistentSampleMap : public HistogramSampleSet {
 public:
  // The payload of a sample-map record.
  static constexpr size_t kRecordSize = 16;
  static constexpr size_t kIdOffset = 0;
  static constexpr size_t kValueOffset = 8;
  static constexpr size_t kCountOffset = 12;

  // value -> address of its count (in the segment or on the heap).
  using CountMap = std::map<int32_t, int32_t*>;

  // A set with id `id` over `metadata`, which lies in the histogram's
  // record; its records are found and made through `store`.
  PersistentSampleMap(uint64_t id, PersistentHistogramStore* store,
                      HistogramSampleMetadata* metadata);
  ~PersistentSampleMap() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t GetCount(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterate() const override;
  std::unique_ptr<SampleCountIterator> IterateExtracting() override;
  // Persistent sets are never asked this: a not-reached report, then false.
  bool IsDefinitelyEmpty() const override;
  bool AddSubtract(SampleCountIterator* iterator, Operator op) override;

  // A new record of set `id` for `value` with count 0, linked for
  // iteration; 0 when it cannot be made (reported unless the segment is
  // full).
  static uint32_t CreatePersistentRecord(PersistentMemoryAllocator* allocator, uint64_t id,
                                         int32_t value);
  // The next sample-map record `iterator` finds, with its id and value; 0
  // at the end of the queue or for a record that cannot be read.
  static uint32_t NextRecord(PersistentMemoryAllocator::RecordIterator* iterator, uint64_t* id,
                             int32_t* value);

 private:
  // The count of `value`: mapped, imported, made in the segment, or else a
  // new heap count.
  int32_t* CountStorageFor(int32_t value);
  // Maps the records of this set's id found since the last call; with
  // `until`, stops at and returns the count of that value once found. Null
  // when nothing more (or not `until`) turned up.
  int32_t* ImportRecords(std::optional<int32_t> until) const;

  mutable CountMap sample_counts_;
  const GuardedPtr<PersistentHistogramStore> store_;
  mutable std::unique_ptr<SampleMapRecordCursor> cursor_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
