// What a histogram sample set holds, as a list that tests compare and print.
//
//   EXPECT_EQ(test::EntriesOf(samples), (test::SampleEntries{{5, 6, 2}, {9, 10, 1}}));
//
// An entry is the [min, max) range of one bucket (or one value) and its
// count, as SampleCountIterator::Get reports it. Reading iterates without
// extracting, so the set is left as it was.
#ifndef BASE_METRICS_TEST_SAMPLE_ENTRIES_H_
#define BASE_METRICS_TEST_SAMPLE_ENTRIES_H_

#include <cstdint>
#include <ostream>
#include <vector>

#include "base/metrics/histogram_sample_set.h"

namespace base::test {

struct SampleEntry {
  int32_t min;
  int64_t max;
  int32_t count;
  bool operator==(const SampleEntry&) const = default;
};

using SampleEntries = std::vector<SampleEntry>;

// Every entry `samples` iterates, in iteration order.
SampleEntries EntriesOf(const HistogramSampleSet& samples);

// "[min, max): count", for test failure messages.
std::ostream& operator<<(std::ostream& out, const SampleEntry& entry);

}  // namespace base::test

#endif  // BASE_METRICS_TEST_SAMPLE_ENTRIES_H_
