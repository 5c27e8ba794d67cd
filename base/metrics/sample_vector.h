// The bucketed sample sets: BucketedSampleSet, the common part of the sets
// of bucketed histograms, SampleVector (counts on the heap) and
// PersistentSampleVector (counts in a persistent segment).
//
//   SampleVector samples(id, table);   // table: the canonical range table
//   samples.Accumulate(11, 1);          // bucket [9, 16) of 0,1,2,3,5,9,16...
//
// A bucketed set starts without counts storage: its samples stay in the
// single sample of its metadata while they all fall into one bucket and
// number at most 65535. The first sample that does not fit there (another
// bucket, more than 65535, a negative total, or a multi-entry addition)
// mounts the counts, moves the single sample into them and disables the
// single sample for good.
//
// A value outside the table (below entry 0 or at or above the last entry)
// stops the process; callers clamp first. Adding entries of another set
// whose bounds do not match this table's is reported as a path that must
// never run, with the "SampleVector-*" crash keys set, and refused; entries
// whose minimum lies outside the table are refused without a report.
//
// Threading: recording is lock-free. Bucket counts, sum and redundant count
// change by atomic additions, the single sample by compare-and-swap, and
// extraction by atomic exchange. The counts pointer is published once, after
// its storage is ready, under one process-wide lock that serializes only
// mounting. Totals read while other threads record may be slightly stale.
#ifndef BASE_METRICS_SAMPLE_VECTOR_H_
#define BASE_METRICS_SAMPLE_VECTOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/metrics/bucket_range_table.h"
#include "base/metrics/histogram_sample_set.h"
#include "base/metrics/lazy_persistent_allocation.h"

namespace base {

class BucketedSampleSet : public HistogramSampleSet {
 public:
  ~BucketedSampleSet() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t GetCount(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterate() const override;
  std::unique_ptr<SampleCountIterator> IterateExtracting() override;
  bool AddSubtract(SampleCountIterator* iterator, Operator op) override;

  // The bucket of `value`; a value outside the table stops the process.
  virtual size_t BucketIndex(int32_t value) const;
  // Makes counts that already exist (elsewhere) this set's counts; true
  // when the set has counts afterwards.
  virtual bool MountExistingCounts() const = 0;
  // Makes the counts storage, counts_size() zeroed values. Called under the
  // mounting lock, at most once per set.
  virtual std::span<int32_t> CreateCounts() = 0;

  const BucketRangeTable* bucket_ranges() const { return bucket_ranges_.get(); }
  size_t counts_size() const { return counts_size_; }
  // The count stored at bucket `index` (0 without counts storage),
  // ignoring the single sample.
  int32_t CountAtIndexForTesting(size_t index) const;
  bool HasCountsForTesting() const { return counts() != nullptr; }
  uint32_t SingleSampleWordForTesting() const { return single_sample().raw(); }

 protected:
  // A heap set (fresh metadata) or a set over metadata owned elsewhere.
  BucketedSampleSet(uint64_t id, const BucketRangeTable* table);
  BucketedSampleSet(uint64_t id, const BucketRangeTable* table,
                    HistogramSampleMetadata* metadata);

  int32_t* counts() const { return counts_.load(std::memory_order_acquire); }
  // Publishes mounted counts; only MountExistingCounts may call it.
  void set_counts(int32_t* counts) const { counts_.store(counts, std::memory_order_release); }

  // The count of bucket `index`: the single sample's when it holds one,
  // else the stored count (0 without counts).
  int32_t CountAtIndex(size_t index) const;

 private:
  // Creates the counts when there are none and moves the single sample in.
  void MountCountsStorageAndMoveSingleSample();
  void MoveSingleSampleToCounts();
  // The bucket of `min` when it lies inside the table.
  bool FindBucket(int32_t min, size_t* bucket) const;

  const GuardedPtr<const BucketRangeTable> bucket_ranges_;
  const size_t counts_size_;
  mutable std::atomic<int32_t*> counts_{nullptr};
};

class SampleVector : public BucketedSampleSet {
 public:
  // A table of fewer than 2 entries stops the process.
  SampleVector(uint64_t id, const BucketRangeTable* table);
  ~SampleVector() override;

  // Base test, and a single sample that is neither disabled nor counting.
  bool IsDefinitelyEmpty() const override;
  // The full form: every bucket, runs of empty buckets folded, cumulative
  // shares; the header also gives the mean.
  std::string TextBody() const override;
  std::string TextHeader(std::string_view name, int32_t flags) const override;

  // Whether counts exist; there is nothing else to mount.
  bool MountExistingCounts() const override;
  std::span<int32_t> CreateCounts() override;

 private:
  std::vector<int32_t> local_counts_;
};

class PersistentSampleVector : public BucketedSampleSet {
 public:
  // `metadata` lies in the segment. When its single sample is disabled
  // already (the counts were made by another process or an earlier run),
  // the existing counts are mounted at once.
  PersistentSampleVector(uint64_t id, const BucketRangeTable* table,
                         HistogramSampleMetadata* metadata,
                         const LazyPersistentAllocation& counts);
  ~PersistentSampleVector() override;

  // Persistent sets are never asked this: a not-reached report, then false.
  bool IsDefinitelyEmpty() const override;

  bool MountExistingCounts() const override;
  // The segment's counts; when they cannot be allocated, zeroed heap counts
  // that live for the rest of the process, so recording goes on.
  std::span<int32_t> CreateCounts() override;

 private:
  LazyPersistentAllocation persistent_counts_;
};

// Walks the non-zero counts of a mounted counts array.
class SampleVectorIterator : public SampleCountIterator {
 public:
  // An empty iterator when `counts` is null.
  SampleVectorIterator(int32_t* counts, size_t counts_size,
                       const BucketRangeTable* table);
  ~SampleVectorIterator() override;

  bool Done() const override;
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;
  bool GetBucketIndex(size_t* index) const override;

 protected:
  void SkipEmptyBuckets();

  int32_t* const counts_;
  const size_t counts_size_;
  const GuardedPtr<const BucketRangeTable> table_;
  size_t index_ = 0;
};

// As SampleVectorIterator; Get takes each count by exchanging it with 0.
class ExtractingSampleVectorIterator : public SampleVectorIterator {
 public:
  ExtractingSampleVectorIterator(int32_t* counts, size_t counts_size,
                                 const BucketRangeTable* table);
  ~ExtractingSampleVectorIterator() override;

  void Get(int32_t* min, int64_t* max, int32_t* count) override;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_VECTOR_H_
