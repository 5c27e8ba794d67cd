// The bucketed histogram kinds: Histogram (exponential buckets),
// LinearHistogram, BooleanHistogram and CustomHistogram.
//
//   BaseHistogram* latency = Histogram::GetOrCreateTimes(
//       "Vyro.Example.Latency", TimeSpan::FromMilliseconds(1),
//       TimeSpan::FromSeconds(10), 50, BaseHistogram::kCallerFlag);
//   latency->AddTimeMilliseconds(elapsed);
//
// A bucketed histogram's buckets come from a canonical BucketRangeTable
// (shared by every histogram with the same boundaries, never owned by the
// histogram): bucket i counts the values v with entry i <= v < entry i + 1.
// Entry 0 is 0 and the last entry 2147483647, so bucket 0 is the underflow
// bucket and the last one the overflow bucket. Values are clamped into
// [0, 2147483646] before they are counted.
//
// The declared minimum and maximum are boundaries 1 and bucket count - 1
// (both -1 for a table of fewer than 3 entries); a request for an existing
// name matches when its bucket count, minimum and maximum equal those.
//
// Only exponential and linear histograms are made on the heap; boolean and
// custom ones come from a persistent histogram store's records, through the
// persistent constructors.
//
// Threading: see base_histogram.h. Recording is lock-free.
#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/allocator/guarded_ptr.h"
#include "base/metrics/base_histogram.h"
#include "base/metrics/bucket_range_table.h"
#include "base/metrics/lazy_persistent_allocation.h"
#include "base/metrics/sample_vector.h"
#include "base/time/time_span.h"

namespace base {

class Histogram : public BaseHistogram {
 public:
  static constexpr HistogramKind kKind = HistogramKind::kHistogram;

  // Bits of FindCorruption.
  enum Corruption : uint32_t {
    kChecksumMismatch = 0x1,
    kBoundaryOrderError = 0x2,
    kCountTooHigh = 0x4,
    kCountTooLow = 0x8,
  };

  // Finds or makes an exponential histogram; never null. A null name stops
  // the process.
  static BaseHistogram* GetOrCreate(const char* name, int32_t min, int32_t max,
                                    size_t bucket_count, int32_t flags);
  // Bounds in whole milliseconds, truncated toward zero and saturated to the
  // int32 range.
  static BaseHistogram* GetOrCreateTimes(std::string_view name, TimeSpan min, TimeSpan max,
                                         size_t bucket_count, int32_t flags);
  // Bounds in microseconds.
  static BaseHistogram* GetOrCreateMicroseconds(std::string_view name, int32_t min_us,
                                                int32_t max_us, size_t bucket_count,
                                                int32_t flags);

  // A heap histogram on an interned `name` and a canonical `table`.
  Histogram(const char* name, const BucketRangeTable* table);
  // A histogram whose samples live in a persistent segment: `name` and both
  // metadata records lie in its record, the counts come from `counts` and
  // `logged_counts`. The caller sets the flags.
  Histogram(const char* name, const BucketRangeTable* table,
            const LazyPersistentAllocation& counts,
            const LazyPersistentAllocation& logged_counts,
            HistogramSampleMetadata* metadata, HistogramSampleMetadata* logged_metadata);
  ~Histogram() override;

  uint64_t NameHash() const override;
  HistogramKind Kind() const override;
  bool MatchesArguments(int32_t min, int32_t max, size_t bucket_count) const override;
  void Add(int32_t value) override;
  void AddCount(int32_t value, int32_t count) override;
  void AddSamples(const HistogramSampleSet& samples) override;
  bool AddSamplesFromPayload(PayloadReader* reader) override;
  uint32_t FindCorruption(const HistogramSampleSet& samples) const override;
  std::unique_ptr<HistogramSampleSet> SnapshotAll() const override;
  std::unique_ptr<HistogramSampleSet> SnapshotUnlogged() const override;
  void MarkLogged(const HistogramSampleSet& samples) override;
  std::unique_ptr<HistogramSampleSet> TakeDelta() override;
  std::unique_ptr<HistogramSampleSet> TakeFinalDelta() const override;
  ValueDict GraphDict() const override;
  // Name, flags, declared minimum and maximum, bucket count, table checksum.
  void SerializeInfo(PayloadBuffer* buffer) const override;
  // {"type", "min", "max", "bucket_count"}.
  ValueDict Parameters() const override;

  // Entry `index` of the table; out of range stops the process.
  virtual int32_t Boundary(size_t index) const;
  virtual size_t BucketCount() const;
  // The boundary `index` in decimal.
  virtual std::string BucketLabel(size_t index) const;

  int32_t declared_min() const { return declared_min_; }
  int32_t declared_max() const { return declared_max_; }
  const BucketRangeTable* bucket_ranges() const { return bucket_ranges_.get(); }
  const HistogramSampleSet& unlogged_samples() const { return *unlogged_samples_; }
  const HistogramSampleSet& logged_samples() const { return *logged_samples_; }

 private:
  std::unique_ptr<SampleVector> NewSnapshot() const;

  const GuardedPtr<const BucketRangeTable> bucket_ranges_;
  const int32_t declared_min_;
  const int32_t declared_max_;
  std::unique_ptr<BucketedSampleSet> unlogged_samples_;
  std::unique_ptr<BucketedSampleSet> logged_samples_;
};

class LinearHistogram : public Histogram {
 public:
  static constexpr HistogramKind kKind = HistogramKind::kLinearHistogram;

  // One entry of a description table; a null `description` ends the table.
  struct DescriptionPair {
    int32_t sample;
    const char* description;
  };

  static BaseHistogram* GetOrCreate(const char* name, int32_t min, int32_t max,
                                    size_t bucket_count, int32_t flags);
  static BaseHistogram* GetOrCreate(const std::string& name, int32_t min, int32_t max,
                                    size_t bucket_count, int32_t flags);
  // A maximum of 1 with 2 buckets is taken as a maximum of 2 with 3
  // buckets. `descriptions` may be null.
  static BaseHistogram* GetOrCreateWithDescriptions(std::string_view name, int32_t min,
                                                    int32_t max, size_t bucket_count,
                                                    int32_t flags,
                                                    const DescriptionPair* descriptions);

  LinearHistogram(const char* name, const BucketRangeTable* table);
  LinearHistogram(const char* name, const BucketRangeTable* table,
                  const LazyPersistentAllocation& counts,
                  const LazyPersistentAllocation& logged_counts,
                  HistogramSampleMetadata* metadata, HistogramSampleMetadata* logged_metadata);
  ~LinearHistogram() override;

  HistogramKind Kind() const override;
  // The description stored for boundary `index`'s value, else the number.
  std::string BucketLabel(size_t index) const override;

  // Stores (or replaces) the description of `sample`.
  void SetDescription(int32_t sample, std::string_view description);

 private:
  std::map<int32_t, std::string> descriptions_;
};

// A linear histogram of the two values 0 and 1 (and the overflow bucket).
class BooleanHistogram : public LinearHistogram {
 public:
  static constexpr HistogramKind kKind = HistogramKind::kBooleanHistogram;

  BooleanHistogram(const char* name, const BucketRangeTable* table,
                   const LazyPersistentAllocation& counts,
                   const LazyPersistentAllocation& logged_counts,
                   HistogramSampleMetadata* metadata, HistogramSampleMetadata* logged_metadata);
  ~BooleanHistogram() override;

  HistogramKind Kind() const override;
};

// A histogram with boundaries given by its creator.
class CustomHistogram : public Histogram {
 public:
  static constexpr HistogramKind kKind = HistogramKind::kCustomHistogram;

  CustomHistogram(const char* name, const BucketRangeTable* table,
                  const LazyPersistentAllocation& counts,
                  const LazyPersistentAllocation& logged_counts,
                  HistogramSampleMetadata* metadata, HistogramSampleMetadata* logged_metadata);
  ~CustomHistogram() override;

  HistogramKind Kind() const override;
  // As Histogram's, then the inner boundaries 1 .. bucket count - 1.
  void SerializeInfo(PayloadBuffer* buffer) const override;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
