// HistogramBuilder: finding or making a bucketed histogram by name, and the
// argument checks and boundary computations behind it.
//
//   int32_t min = 1, max = 100;
//   size_t buckets = 10;
//   if (!ValidateHistogramArguments(name, &min, &max, &buckets))
//     return DummyHistogram::Instance();
//   ExponentialHistogramBuilder builder(name, min, max, buckets, flags);
//   return builder.Build();
//
// Build looks the name up in the StatisticsRecorder; only when it is new it
// computes the boundaries, registers them (an equal canonical table is used
// when one exists), asks the persistent histogram store (none is installed
// here) and otherwise makes the histogram on the heap, then registers it.
// The histogram found or registered is returned when its kind and arguments
// match the request; otherwise the mismatch is recorded into the sparse
// histogram "Histogram.MismatchedConstructionArguments" and the
// DummyHistogram is returned.
//
// Threading: a builder lives for one creation call on one thread; any
// number of threads may build at once (the recorder keeps the first
// histogram registered under a name and deletes the others).
#ifndef BASE_METRICS_HISTOGRAM_BUILDER_H_
#define BASE_METRICS_HISTOGRAM_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/metrics/base_histogram.h"
#include "base/metrics/bucket_range_table.h"
#include "base/metrics/histogram.h"

namespace base {

// Checks and adjusts the arguments of a bucketed histogram in place:
// swapped bounds, a minimum below 1, a maximum of 2147483647, more than 1002
// buckets (recorded into "Histogram.TooManyBuckets.1000"; allowed for names
// starting with "Fyrel.UseCounter"), equal bounds, fewer than 3 buckets or
// more than max - min + 2. False for bad arguments, which are recorded into
// "Histogram.BadConstructionArguments".
bool ValidateHistogramArguments(std::string_view name, int32_t* min, int32_t* max,
                                size_t* bucket_count);

// Fills `table` (bucket count + 1 entries) with exponentially growing
// boundaries from min to max, then updates its checksum.
void ComputeExponentialBoundaries(int32_t min, int32_t max, BucketRangeTable* table);
// The same with evenly spaced boundaries.
void ComputeLinearBoundaries(int32_t min, int32_t max, BucketRangeTable* table);

class HistogramBuilder {
 public:
  HistogramBuilder(const HistogramBuilder&) = delete;
  HistogramBuilder& operator=(const HistogramBuilder&) = delete;
  virtual ~HistogramBuilder();

  // The histogram of the name, found or made; never null.
  BaseHistogram* Build();

 protected:
  HistogramBuilder(std::string_view name, HistogramKind kind, int32_t min, int32_t max,
                   size_t bucket_count, int32_t flags);

  virtual std::unique_ptr<BucketRangeTable> BuildRanges() = 0;
  virtual std::unique_ptr<BaseHistogram> CreateOnHeap(const BucketRangeTable* table) = 0;
  // Finishes a histogram before it is registered.
  virtual void Fill(BaseHistogram* histogram);

  std::string_view name() const { return name_; }
  int32_t min() const { return min_; }
  int32_t max() const { return max_; }
  size_t bucket_count() const { return bucket_count_; }

 private:
  const std::string_view name_;
  const HistogramKind kind_;
  const int32_t min_;
  const int32_t max_;
  const size_t bucket_count_;
  int32_t flags_;
};

class ExponentialHistogramBuilder : public HistogramBuilder {
 public:
  ExponentialHistogramBuilder(std::string_view name, int32_t min, int32_t max,
                              size_t bucket_count, int32_t flags);
  ~ExponentialHistogramBuilder() override;

 protected:
  std::unique_ptr<BucketRangeTable> BuildRanges() override;
  std::unique_ptr<BaseHistogram> CreateOnHeap(const BucketRangeTable* table) override;
};

class LinearHistogramBuilder : public HistogramBuilder {
 public:
  // `descriptions` may be null; see LinearHistogram::DescriptionPair.
  LinearHistogramBuilder(std::string_view name, int32_t min, int32_t max,
                         size_t bucket_count, int32_t flags,
                         const LinearHistogram::DescriptionPair* descriptions);
  ~LinearHistogramBuilder() override;

 protected:
  std::unique_ptr<BucketRangeTable> BuildRanges() override;
  std::unique_ptr<BaseHistogram> CreateOnHeap(const BucketRangeTable* table) override;
  // Copies the description table (not into the dummy).
  void Fill(BaseHistogram* histogram) override;

 private:
  const LinearHistogram::DescriptionPair* const descriptions_;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_BUILDER_H_
