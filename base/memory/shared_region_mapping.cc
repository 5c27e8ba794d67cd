/*
 * Ties a mapped view to its bookkeeping: construction records it with the tracker, and unmapping
 * returns the budget, drops the tracker's entry and gives the view back to its mapper. Moves hand
 * the view over without touching either record, and leave the source empty so that its later Unmap
 * does nothing.
 */
#include "base/memory/shared_region_mapping.h"

#include <utility>

#include "base/check.h"
#include "base/memory/mapping_budget.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/memory/shared_region_mapper.h"

namespace base {

SharedRegionMapping::SharedRegionMapping(std::span<uint8_t> span, uint64_t size,
                                         const RandomToken& guid, SharedRegionMapper* mapper)
    : memory_(span.data()), mapped_size_(span.size()), size_(size), guid_(guid),
      mapper_(mapper) {
  CHECK(mapped_size_ >= size_) << "a view shorter than the size asked for";
  SharedMemoryTracker::Instance()->IncrementMemoryUsage(*this);
}

SharedRegionMapping::SharedRegionMapping(SharedRegionMapping&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)),
      size_(other.size_),
      guid_(other.guid_),
      mapper_(std::move(other.mapper_)) {}

SharedRegionMapping& SharedRegionMapping::operator=(SharedRegionMapping&& other) noexcept {
  if (this == &other) return *this;
  Unmap();
  memory_ = std::exchange(other.memory_, nullptr);
  mapped_size_ = std::exchange(other.mapped_size_, 0);
  size_ = other.size_;
  guid_ = other.guid_;
  mapper_ = std::move(other.mapper_);
  return *this;
}

SharedRegionMapping::~SharedRegionMapping() { Unmap(); }

void SharedRegionMapping::Unmap() {
  if (mapped_size_ == 0) return;
  ReleaseMappingReservation(size_);
  // Goes before the fields are cleared and before the address is free, since the tracker knows the
  // view by its address and a new view could take it over.
  SharedMemoryTracker::Instance()->DecrementMemoryUsage(*this);
  SharedRegionMapper* mapper = mapper_ ? mapper_.get() : GetDefaultSharedRegionMapper();
  const uint64_t granularity = GetAllocationGranularity();
  const uintptr_t address = reinterpret_cast<uintptr_t>(memory_);
  // The mapper is given the view's start: with a granularity of 65536, memory at 0x20064 gives
  // 0x20000 and a span longer by 100 bytes.
  const uintptr_t view_start = address - address % granularity;
  mapper->Unmap(std::span<uint8_t>(reinterpret_cast<uint8_t*>(view_start),
                                   mapped_size_ + (address - view_start)));
  memory_ = nullptr;
  mapped_size_ = 0;
}

ReadOnlySharedMapping::~ReadOnlySharedMapping() = default;

WritableSharedMapping::~WritableSharedMapping() = default;

}  // namespace base
