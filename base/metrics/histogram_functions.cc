#include "base/metrics/histogram_functions.h"

#include <map>
#include <string>
#include <utility>

#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

namespace {

// Counts per (name, sample) until the histogram machinery records them.
struct SampleCounts {
  Lock lock;
  std::map<std::pair<std::string, int32_t>, int64_t> counts GUARDED_BY(lock);
};

SampleCounts& GetSampleCounts() {
  static SampleCounts* const counts = new SampleCounts();
  return *counts;
}

}  // namespace

void RecordExactLinearHistogram(const char* name, int32_t sample, int32_t exclusive_max) {
  // Values at or above the maximum share the overflow bucket; negative ones
  // count as 0.
  if (sample > exclusive_max) sample = exclusive_max;
  if (sample < 0) sample = 0;
  SampleCounts& counts = GetSampleCounts();
  AutoLock hold(counts.lock);
  ++counts.counts[{name, sample}];
}

void RecordSparseHistogram(const char* name, int32_t sample) {
  SampleCounts& counts = GetSampleCounts();
  AutoLock hold(counts.lock);
  ++counts.counts[{name, sample}];
}

int64_t GetHistogramSampleCountForTesting(const char* name, int32_t sample) {
  SampleCounts& counts = GetSampleCounts();
  AutoLock hold(counts.lock);
  const auto it = counts.counts.find({name, sample});
  return it == counts.counts.end() ? 0 : it->second;
}

}  // namespace base
