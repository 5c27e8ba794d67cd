// One-line recording into named histograms.
//
//   RecordExactLinearHistogram("Stability.DumpWithoutCrashingStatus", 1, 2);
//
// An exact-linear histogram has one bucket per value from 0 to
// exclusive_max - 1 and one overflow bucket. The histogram is found or made
// by name on first use and lives for the rest of the process. Any thread
// may record.
#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <cstdint>

namespace base {

void RecordExactLinearHistogram(const char* name, int32_t sample, int32_t exclusive_max);

// A sparse histogram: the sample counted exactly as given.
void RecordSparseHistogram(const char* name, int32_t sample);

// How many samples equal to `sample` the histogram `name` has recorded
// (0 for a histogram that does not exist).
int64_t GetHistogramSampleCountForTesting(const char* name, int32_t sample);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
