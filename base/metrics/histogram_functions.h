// One-line recording into named histograms.
//
//   RecordExactLinearHistogram("Stability.DumpWithoutCrashingStatus", 1, 2);
//   RecordTimesHistogram("Vyro.Example.Wait", elapsed);
//
// Each function finds or makes its histogram (with kCallerFlag) on every
// call and records one sample; callers on hot paths keep the histogram
// pointer instead. A histogram asked for again with other arguments yields
// the DummyHistogram, which drops the sample. Any thread may record; the
// functions hold no state of their own.
#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time/time_span.h"

namespace base {

// A linear histogram with one bucket per value from 1 to exclusive_max - 1,
// an underflow bucket (values below 1) and an overflow bucket.
void RecordExactLinearHistogram(const char* name, int32_t sample, int32_t exclusive_max);

// Linear 1 .. 101 with 102 buckets.
void RecordPercentageHistogram(const std::string& name, int32_t percent);

// An exponential histogram of milliseconds.
void RecordCustomTimesHistogram(std::string_view name, TimeSpan sample, TimeSpan min,
                                TimeSpan max, size_t bucket_count);

// Exponential 1 ms .. 10 s with 50 buckets.
void RecordTimesHistogram(std::string_view name, TimeSpan sample);

// An exponential histogram of microseconds; the sample is dropped on a
// low-resolution clock.
void RecordMicrosecondsHistogram(std::string_view name, TimeSpan sample, int32_t min_us,
                                 int32_t max_us, size_t bucket_count);

// A sparse histogram: the sample counted exactly as given.
void RecordSparseHistogram(const char* name, int32_t sample);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
