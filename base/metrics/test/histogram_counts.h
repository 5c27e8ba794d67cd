// Reading what registered histograms hold, for tests.
//
//   const int32_t before = test::HistogramSampleCount(kName, 1);
//   ... code that records ...
//   EXPECT_EQ(test::HistogramSampleCount(kName, 1), before + 1);
//
// Both read a snapshot of all samples of the histogram registered under the
// name; a name without a histogram reads 0. Any thread.
#ifndef BASE_METRICS_TEST_HISTOGRAM_COUNTS_H_
#define BASE_METRICS_TEST_HISTOGRAM_COUNTS_H_

#include <cstdint>
#include <string_view>

namespace base::test {

// The count of the bucket `sample` falls into (the sample's own count for a
// sparse histogram).
int32_t HistogramSampleCount(std::string_view name, int32_t sample);

// The number of samples recorded.
int32_t HistogramTotalCount(std::string_view name);

}  // namespace base::test

#endif  // BASE_METRICS_TEST_HISTOGRAM_COUNTS_H_
