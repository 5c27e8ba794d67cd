// PersistentHistogramStore: keeps histograms in a persistent memory segment
// instead of on the heap, so that other processes or a later reader of the
// segment can see them.
//
//   if (PersistentHistogramStore* store = PersistentHistogramStore::Current())
//     histogram = store->AllocateHistogram(kind, name, min, max, table,
//                                          flags, &reference);
//
// The histogram builders ask the installed store first and fall back to the
// heap; the statistics recorder imports the histograms other writers added
// (ImportToRecorder). This library never installs a store, so Current()
// answers null and every histogram lives on the heap unless an embedder (or a
// test) installs one.
//
// Records of the segment (all fields little-endian; the layout is stored
// and shared):
//   histogram record, PersistentRecordType::kHistogram, HistogramRecord
//     below, max(name length + 81, 88) bytes;
//   boundary record, kBucketRanges: bucket count + 1 int32 boundaries,
//     written once per table and shared by the histograms of the table;
//   counts record, kHistogramCounts, 8 x bucket count bytes: the unlogged
//     counts, then the logged counts; made when the first sample needs it;
//   sample-map record, kSampleMapRecord: one per value of a sparse
//     histogram's sample set (persistent_sample_map.h).
// A histogram record is made unlinked and becomes visible to readers only
// when FinalizeHistogram links it; a record whose histogram lost the
// registration race is abandoned (type 0). Records are never removed.
//
// Reading: every record taken from the segment is checked before use (type,
// sizes, name, ids, name hash, boundaries, checksum, declared bounds); a
// record that fails any check gives no histogram and no report.
//
// Threading: every operation may be called from any thread; the allocator is
// lock-free and the store's own state is atomic or under its lock. The store
// must outlive every histogram it made; once installed it stays for the rest
// of the process.
#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/files/wide_path.h"
#include "base/metrics/base_histogram.h"
#include "base/metrics/bucket_range_table.h"
#include "base/metrics/histogram_sample_set.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/sample_map_record_index.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

// The payload of a histogram record; the name runs on past the 8 bytes
// declared here up to the record's end.
struct HistogramRecord {
  // The smallest payload; a record holds max(name length + 81, this).
  static constexpr size_t kMinimumSize = 88;
  static constexpr size_t kNameOffset = 80;

  int32_t kind;               // HistogramKind, 0 .. 4
  int32_t flags;              // always with BaseHistogram::kPersistentFlag
  int32_t minimum;            // declared minimum; 0 for sparse
  int32_t maximum;            // declared maximum; 0 for sparse
  uint32_t bucket_count;      // boundaries - 1; 0 for sparse
  uint32_t ranges_reference;  // the boundary record; 0 for sparse
  uint32_t ranges_checksum;   // the boundary table's checksum
  // 0 until the counts record is first needed, then its reference; the
  // reference word of both lazy count allocations.
  std::atomic<uint32_t> counts_reference;
  HistogramSampleMetadata samples_metadata;
  HistogramSampleMetadata logged_metadata;
  char name[8];  // NUL-terminated
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(offsetof(HistogramRecord, counts_reference) == 28);
static_assert(offsetof(HistogramRecord, samples_metadata) == 32);
static_assert(offsetof(HistogramRecord, logged_metadata) == 56);
static_assert(offsetof(HistogramRecord, name) == HistogramRecord::kNameOffset);
static_assert(sizeof(HistogramRecord) == HistogramRecord::kMinimumSize);

class PersistentHistogramStore {
 public:
  // The process's store, or null when none is installed.
  static PersistentHistogramStore* Current();
  // Installs `store` (null removes it) and returns the previous one. The
  // store must outlive its installation and every histogram made through
  // it. Tests only, with no other thread making histograms at the time.
  static PersistentHistogramStore* SetCurrentForTesting(PersistentHistogramStore* store);

  // Keeps histograms in `allocator`'s segment. `segment_path` names the file
  // behind the segment (empty when there is none); it goes into crash
  // reports. With `range_tables` the store keeps its canonical bucket tables
  // there; without, they are registered with the StatisticsRecorder.
  explicit PersistentHistogramStore(std::unique_ptr<PersistentMemoryAllocator> allocator,
                                    WidePath segment_path = WidePath(),
                                    std::unique_ptr<RangeTableRegistry> range_tables = nullptr);
  PersistentHistogramStore(const PersistentHistogramStore&) = delete;
  PersistentHistogramStore& operator=(const PersistentHistogramStore&) = delete;
  ~PersistentHistogramStore();

  // A histogram whose samples live in a new record of the segment, with the
  // record's reference in `reference`; null (and `reference` 0 unless the
  // record was made) when the segment is corrupt or a record cannot be
  // made. `table` is null for sparse histograms. The record stays invisible
  // to readers until FinalizeHistogram.
  std::unique_ptr<BaseHistogram> AllocateHistogram(HistogramKind kind, std::string_view name,
                                                   int32_t min, int32_t max,
                                                   const BucketRangeTable* table, int32_t flags,
                                                   uint32_t* reference);
  // Links the record for readers when its histogram is the one the recorder
  // kept (`registered`), else abandons it.
  void FinalizeHistogram(uint32_t reference, bool registered);

  // A histogram over the record at `reference`; null for anything that is
  // not a sound histogram record.
  std::unique_ptr<BaseHistogram> GetHistogram(uint32_t reference);

  // Hands the histograms other writers linked since the last call to the
  // StatisticsRecorder, which keeps or drops each as a duplicate. Stops at
  // the first record that is not sound; the next call goes on after it.
  void ImportToRecorder();

  // A cursor over the sample-map records of sample set `id`.
  std::unique_ptr<SampleMapRecordCursor> CreateSampleMapCursor(uint64_t id);

  PersistentMemoryAllocator* allocator() const { return allocator_.get(); }
  const WidePath& segment_path() const { return segment_path_; }

 private:
  // Builds the histogram of `record`, named `name` (checked by the caller).
  std::unique_ptr<BaseHistogram> CreateHistogram(HistogramRecord* record, std::string_view name);
  std::unique_ptr<BaseHistogram> CreateBucketedHistogram(HistogramRecord* record, const char* name);
  // The boundary record of `table` in this segment, written when there is
  // none yet; 0 when it cannot be written.
  uint32_t BoundaryRecordFor(const BucketRangeTable& table);
  // Whether `reference` is a boundary record of this segment holding
  // exactly the entries of `table`.
  bool IsBoundaryRecordOf(uint32_t reference, const BucketRangeTable& table) const;
  // The canonical table equal to `table`.
  const BucketRangeTable* RegisterTable(std::unique_ptr<BucketRangeTable> table);

  const std::unique_ptr<PersistentMemoryAllocator> allocator_;
  Lock range_tables_lock_;
  const std::unique_ptr<RangeTableRegistry> range_tables_ PT_GUARDED_BY(range_tables_lock_);
  SampleMapRecordIndex sample_map_index_;
  // The last histogram record this store made; the import skips it.
  std::atomic<uint32_t> last_created_{0};
  PersistentMemoryAllocator::RecordIterator import_iterator_;
  const WidePath segment_path_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_
