// PersistentHistogramStore: keeps histograms in a persistent memory segment
// instead of on the heap, so that other processes or a later reader of the
// segment can see them.
//
//   if (PersistentHistogramStore* store = PersistentHistogramStore::Current())
//     histogram = store->AllocateHistogram(kind, name, min, max, table,
//                                          flags, &reference);
//
// The histogram builders ask the installed store first and fall back to the
// heap; the statistics recorder imports the histograms other writers added.
// This library never installs a store, so Current() answers null and every
// histogram lives on the heap.
//
// Threading: Current() may be called from any thread.
#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/metrics/base_histogram.h"

namespace base {

class BucketRangeTable;

class PersistentHistogramStore {
 public:
  // The process's store, or null when none is installed.
  static PersistentHistogramStore* Current();

  PersistentHistogramStore(const PersistentHistogramStore&) = delete;
  PersistentHistogramStore& operator=(const PersistentHistogramStore&) = delete;
  ~PersistentHistogramStore();

  // A histogram whose samples live in a new record of the segment, with the
  // record's reference in `reference`; null when the record cannot be made.
  // `table` is null for sparse histograms. The record stays invisible to
  // readers until FinalizeHistogram.
  std::unique_ptr<BaseHistogram> AllocateHistogram(HistogramKind kind, std::string_view name,
                                                   int32_t min, int32_t max,
                                                   const BucketRangeTable* table,
                                                   int32_t flags, uint32_t* reference);
  // Publishes the record when its histogram is the one the recorder kept
  // (`registered`), else abandons it.
  void FinalizeHistogram(uint32_t reference, bool registered);
  // Hands the histograms other writers added to the recorder.
  void ImportToRecorder();

 private:
  PersistentHistogramStore();
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_
