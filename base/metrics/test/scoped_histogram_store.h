// ScopedHistogramStore: a persistent histogram store installed as the
// process's store for the scope, with a fresh, empty StatisticsRecorder.
//
//   auto* segment = new test::PersistentTestSegment(16 * 4096);  // kept
//   {
//     test::ScopedHistogramStore scoped(segment->data(), segment->size());
//     BaseHistogram* h = Histogram::GetOrCreate("x", 1, 100, 10, 0);
//     ... h's samples live in the segment ...
//   }
//
// At the end the previous store and recorder come back. Like the temporary
// recorder, the store is never deleted, so histograms made meanwhile stay
// valid; the segment memory must stay mapped for the rest of the process
// too. No other thread may make histograms while the scope begins or ends.
#ifndef BASE_METRICS_TEST_SCOPED_HISTOGRAM_STORE_H_
#define BASE_METRICS_TEST_SCOPED_HISTOGRAM_STORE_H_

#include <cstddef>

#include "base/files/wide_path.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"

namespace base::test {

class ScopedHistogramStore {
 public:
  // A store over the `size` bytes at `memory`, a usable segment or one that
  // other stores wrote, with allocation pages of `page_size` bytes.
  ScopedHistogramStore(void* memory, size_t size, size_t page_size = 4096,
                       WidePath segment_path = WidePath());
  ~ScopedHistogramStore();
  ScopedHistogramStore(const ScopedHistogramStore&) = delete;
  ScopedHistogramStore& operator=(const ScopedHistogramStore&) = delete;

  PersistentHistogramStore* store() const { return store_; }
  PersistentMemoryAllocator* allocator() const { return store_->allocator(); }

 private:
  StatisticsRecorder::ScopedTemporaryForTesting recorder_;
  PersistentHistogramStore* const store_;
  PersistentHistogramStore* const previous_;
};

}  // namespace base::test

#endif  // BASE_METRICS_TEST_SCOPED_HISTOGRAM_STORE_H_
