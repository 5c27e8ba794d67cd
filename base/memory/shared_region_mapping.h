// SharedRegionMapping: a mapped view of a shared-memory region, unmapped
// when the mapping is destroyed.
//
//   WritableSharedMapping mapping = region.Map();
//   if (!mapping.IsValid()) return;          // mapping failed
//   memset(mapping.memory(), 0, mapping.size());
//
// memory() is the first byte asked for; size() is what was asked for and
// mapped_size() the bytes usable from memory() to the end of the view,
// never less than size(). From construction until Unmap a mapping counts
// against the process's mapping budget and is known to the
// SharedMemoryTracker, which reports it in memory dumps; it is unmapped
// through the mapper that made it. Dropping the region a mapping came from
// does not unmap it.
//
// Mappings are moved, never copied; the moved-from mapping is empty, and
// assigning over a mapping unmaps its view first. ReadOnlySharedMapping
// hands out const memory, WritableSharedMapping writable memory; a
// read-only region's view is mapped without write access, so a write
// through it faults. One thread at a time uses a mapping.
#ifndef BASE_MEMORY_SHARED_REGION_MAPPING_H_
#define BASE_MEMORY_SHARED_REGION_MAPPING_H_

#include <cstdint>
#include <span>

#include "base/allocator/guarded_ptr.h"
#include "base/random_token.h"

namespace base {

class SharedRegionMapper;

class SharedRegionMapping {
 public:
  SharedRegionMapping(SharedRegionMapping&& other) noexcept;
  SharedRegionMapping& operator=(SharedRegionMapping&& other) noexcept;
  SharedRegionMapping(const SharedRegionMapping&) = delete;
  SharedRegionMapping& operator=(const SharedRegionMapping&) = delete;
  virtual ~SharedRegionMapping();

  bool IsValid() const { return memory_ != nullptr; }
  uint64_t size() const { return size_; }
  uint64_t mapped_size() const { return mapped_size_; }
  const RandomToken& guid() const { return guid_; }
  // The mapper that made the view; null means the default one.
  SharedRegionMapper* mapper() const { return mapper_.get(); }
  // The first byte asked for, whatever the access.
  const void* raw_memory() const { return memory_; }

  // Gives the view back: the budget's reservation, the tracker's entry and
  // the view itself. Nothing for an empty mapping.
  void Unmap();

 protected:
  SharedRegionMapping() = default;
  // Takes the view `span` made by `mapper` for `size` bytes of the region
  // `guid`. A span shorter than `size` stops the process.
  SharedRegionMapping(std::span<uint8_t> span, uint64_t size, const RandomToken& guid,
                      SharedRegionMapper* mapper);

  void* writable_memory() const { return memory_; }

 private:
  void* memory_ = nullptr;
  uint64_t mapped_size_ = 0;
  uint64_t size_ = 0;
  RandomToken guid_;
  GuardedPtr<SharedRegionMapper> mapper_;
};

class ReadOnlySharedMapping final : public SharedRegionMapping {
 public:
  ReadOnlySharedMapping() = default;
  ReadOnlySharedMapping(ReadOnlySharedMapping&&) noexcept = default;
  ReadOnlySharedMapping& operator=(ReadOnlySharedMapping&&) noexcept = default;
  ~ReadOnlySharedMapping() override;

  const void* memory() const { return raw_memory(); }

 private:
  friend class ReadOnlySharedRegion;
  ReadOnlySharedMapping(std::span<uint8_t> span, uint64_t size, const RandomToken& guid,
                        SharedRegionMapper* mapper)
      : SharedRegionMapping(span, size, guid, mapper) {}
};

class WritableSharedMapping final : public SharedRegionMapping {
 public:
  WritableSharedMapping() = default;
  WritableSharedMapping(WritableSharedMapping&&) noexcept = default;
  WritableSharedMapping& operator=(WritableSharedMapping&&) noexcept = default;
  ~WritableSharedMapping() override;

  void* memory() const { return writable_memory(); }

 private:
  friend class WritableSharedRegion;
  friend class UnsafeSharedRegion;
  WritableSharedMapping(std::span<uint8_t> span, uint64_t size, const RandomToken& guid,
                        SharedRegionMapper* mapper)
      : SharedRegionMapping(span, size, guid, mapper) {}
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_REGION_MAPPING_H_
