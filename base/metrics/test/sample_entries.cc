/*
 * Flattens a sample set into a vector by walking its iterator to the end, and prints entries so
 * that a failed comparison shows ranges and counts.
 */
#include "base/metrics/test/sample_entries.h"

namespace base::test {

SampleEntries EntriesOf(const HistogramSampleSet& samples) {
  SampleEntries entries;
  for (auto it = samples.Iterate(); !it->Done(); it->Next()) {
    SampleEntry entry{};
    it->Get(&entry.min, &entry.max, &entry.count);
    entries.push_back(entry);
  }
  return entries;
}

std::ostream& operator<<(std::ostream& out, const SampleEntry& entry) {
  return out << "[" << entry.min << ", " << entry.max << "): " << entry.count;
}

}  // namespace base::test
