/*
 * Each function looks up its histogram by name and adds one sample to the result without a null
 * test, so it relies on GetOrCreate returning a histogram in every case.
 */
#include "base/metrics/histogram_functions.h"

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"

namespace base {

void RecordExactLinearHistogram(const char* name, int32_t sample, int32_t exclusive_max) {
  // An exclusive_max of 10 needs 11 buckets: underflow, one each for 1 to 9, and overflow.
  // Widening before the addition keeps the largest int32 from overflowing.
  LinearHistogram::GetOrCreate(name, 1, exclusive_max, static_cast<size_t>(exclusive_max) + 1,
                               BaseHistogram::kCallerFlag)
      ->Add(sample);
}

void RecordPercentageHistogram(const std::string& name, int32_t percent) {
  // Values 1 to 100 get a bucket each; 0 lands in underflow and anything above 100 in overflow.
  LinearHistogram::GetOrCreate(name, 1, 101, 102, BaseHistogram::kCallerFlag)->Add(percent);
}

void RecordCustomTimesHistogram(std::string_view name, TimeSpan sample, TimeSpan min,
                                TimeSpan max, size_t bucket_count) {
  Histogram::GetOrCreateTimes(name, min, max, bucket_count, BaseHistogram::kCallerFlag)
      ->AddTimeMilliseconds(sample);
}

void RecordTimesHistogram(std::string_view name, TimeSpan sample) {
  Histogram::GetOrCreateTimes(name, TimeSpan::FromMilliseconds(1), TimeSpan::FromSeconds(10),
                              50, BaseHistogram::kCallerFlag)
      ->AddTimeMilliseconds(sample);
}

void RecordMicrosecondsHistogram(std::string_view name, TimeSpan sample, int32_t min_us,
                                 int32_t max_us, size_t bucket_count) {
  Histogram::GetOrCreateMicroseconds(name, min_us, max_us, bucket_count,
                                     BaseHistogram::kCallerFlag)
      ->AddTimeMicroseconds(sample);
}

void RecordSparseHistogram(const char* name, int32_t sample) {
  CHECK(name != nullptr);
  SparseHistogram::GetOrCreate(name, BaseHistogram::kCallerFlag)->Add(sample);
}

}  // namespace base
