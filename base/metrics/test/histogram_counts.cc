/*
 * Finds a histogram by name in the statistics recorder and reads counts from a new snapshot on
 * each call, so values taken before and after some recording can be compared.
 */
#include "base/metrics/test/histogram_counts.h"

#include "base/metrics/base_histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace base::test {

int32_t HistogramSampleCount(std::string_view name, int32_t sample) {
  const BaseHistogram* histogram = StatisticsRecorder::FindHistogram(name);
  return histogram == nullptr ? 0 : histogram->SnapshotAll()->GetCount(sample);
}

int32_t HistogramTotalCount(std::string_view name) {
  const BaseHistogram* histogram = StatisticsRecorder::FindHistogram(name);
  return histogram == nullptr ? 0 : histogram->SnapshotAll()->TotalCount();
}

}  // namespace base::test
