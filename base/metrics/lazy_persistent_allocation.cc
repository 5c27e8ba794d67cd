#include "base/metrics/lazy_persistent_allocation.h"

#include "base/check.h"

namespace base {

LazyPersistentAllocation::LazyPersistentAllocation(PersistentMemoryAllocator* allocator,
                                                   std::atomic<uint32_t>* reference,
                                                   uint32_t type_id, size_t size,
                                                   size_t offset)
    : allocator_(allocator),
      type_id_(type_id),
      size_(static_cast<uint32_t>(size)),
      offset_(static_cast<uint32_t>(offset)),
      reference_(reference) {
  CHECK(size <= UINT32_MAX);
  CHECK(offset <= UINT32_MAX);
}

LazyPersistentAllocation::LazyPersistentAllocation(const LazyPersistentAllocation&) = default;

LazyPersistentAllocation::~LazyPersistentAllocation() = default;

std::span<uint8_t> LazyPersistentAllocation::GetUntyped() const {
  // Without an attached segment there is nothing to allocate from.
  return {};
}

uint32_t LazyPersistentAllocation::reference() const {
  return reference_ ? reference_->load(std::memory_order_acquire) : 0;
}

}  // namespace base
