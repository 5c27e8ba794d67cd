// SparseHistogram: a histogram without a bucket table that keeps one count
// per distinct sample value, for values spread over a huge range (the
// library files name hashes this way).
//
//   RecordSparseHistogram("Histogram.BadConstructionArguments", sample);
//
// Samples are counted exactly as given: no clamping. There are no
// construction arguments to check; a name already registered as another
// kind gives the DummyHistogram and a report into
// "Histogram.MismatchedConstructionArguments".
//
// Threading: any thread. A lock serializes every access to the two sample
// maps; sample callbacks run after it is released.
#ifndef BASE_METRICS_SPARSE_HISTOGRAM_H_
#define BASE_METRICS_SPARSE_HISTOGRAM_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/metrics/base_histogram.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

class PersistentHistogramStore;

class SparseHistogram : public BaseHistogram {
 public:
  static constexpr HistogramKind kKind = HistogramKind::kSparseHistogram;

  // Finds or makes the sparse histogram of `name`; never null.
  static BaseHistogram* GetOrCreate(std::string_view name, int32_t flags);

  // A heap histogram on an interned `name`: two SampleMaps with the name's
  // hash as id.
  explicit SparseHistogram(const char* name);
  // A histogram whose samples live in `store`'s segment: two
  // PersistentSampleMaps over the record's metadata, with the name's hash
  // as id for the unlogged samples and the hash + 1 for the logged ones. The
  // caller sets the flags.
  SparseHistogram(const char* name, PersistentHistogramStore* store,
                  HistogramSampleMetadata* metadata, HistogramSampleMetadata* logged_metadata);
  ~SparseHistogram() override;

  uint64_t NameHash() const override;
  HistogramKind Kind() const override;
  // Never consulted for this kind: false.
  bool MatchesArguments(int32_t min, int32_t max, size_t bucket_count) const override;
  void Add(int32_t value) override;
  void AddCount(int32_t value, int32_t count) override;
  void AddSamples(const HistogramSampleSet& samples) override;
  bool AddSamplesFromPayload(PayloadReader* reader) override;
  std::unique_ptr<HistogramSampleSet> SnapshotAll() const override;
  std::unique_ptr<HistogramSampleSet> SnapshotUnlogged() const override;
  void MarkLogged(const HistogramSampleSet& samples) override;
  std::unique_ptr<HistogramSampleSet> TakeDelta() override;
  std::unique_ptr<HistogramSampleSet> TakeFinalDelta() const override;
  ValueDict GraphDict() const override;
  // Name and flags.
  void SerializeInfo(PayloadBuffer* buffer) const override;
  // {"type": "SPARSE_HISTOGRAM"}.
  ValueDict Parameters() const override;

 protected:
  // A histogram over sample sets made elsewhere (a persistent store's).
  SparseHistogram(const char* name, std::unique_ptr<HistogramSampleSet> unlogged,
                  std::unique_ptr<HistogramSampleSet> logged);

 private:
  mutable Lock lock_;
  const std::unique_ptr<HistogramSampleSet> unlogged_samples_ PT_GUARDED_BY(lock_);
  const std::unique_ptr<HistogramSampleSet> logged_samples_ PT_GUARDED_BY(lock_);
  const uint64_t name_hash_;
};

}  // namespace base

#endif  // BASE_METRICS_SPARSE_HISTOGRAM_H_
