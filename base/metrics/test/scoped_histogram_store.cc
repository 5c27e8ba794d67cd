#include "base/metrics/test/scoped_histogram_store.h"

#include <memory>
#include <utility>

namespace base::test {

ScopedHistogramStore::ScopedHistogramStore(void* memory, size_t size, size_t page_size,
                                           WidePath segment_path)
    : store_(new PersistentHistogramStore(
          std::make_unique<PersistentMemoryAllocator>(memory, size, page_size, false),
          std::move(segment_path))),
      previous_(PersistentHistogramStore::SetCurrentForTesting(store_)) {}

ScopedHistogramStore::~ScopedHistogramStore() {
  // The store stays allocated: histograms of the temporary recorder refer
  // to it.
  PersistentHistogramStore::SetCurrentForTesting(previous_);
}

}  // namespace base::test
