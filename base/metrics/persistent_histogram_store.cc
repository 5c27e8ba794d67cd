#include "base/metrics/persistent_histogram_store.h"

namespace base {

PersistentHistogramStore* PersistentHistogramStore::Current() {
  // No segment is attached in this library.
  return nullptr;
}

PersistentHistogramStore::PersistentHistogramStore() = default;

PersistentHistogramStore::~PersistentHistogramStore() = default;

std::unique_ptr<BaseHistogram> PersistentHistogramStore::AllocateHistogram(
    HistogramKind /*kind*/, std::string_view /*name*/, int32_t /*min*/, int32_t /*max*/,
    const BucketRangeTable* /*table*/, int32_t /*flags*/, uint32_t* reference) {
  *reference = 0;
  return nullptr;
}

void PersistentHistogramStore::FinalizeHistogram(uint32_t /*reference*/, bool /*registered*/) {}

void PersistentHistogramStore::ImportToRecorder() {}

}  // namespace base
