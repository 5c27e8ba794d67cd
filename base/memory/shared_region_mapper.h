// SharedRegionMapper: how views of a shared-memory section are made and
// given back.
//
//   std::optional<std::span<uint8_t>> view =
//       GetDefaultSharedRegionMapper()->Map(section, /*write_allowed=*/true, 0, 65536);
//   ...
//   GetDefaultSharedRegionMapper()->Unmap(*view);
//
// Map returns the view's address and the bytes usable from there to the end
// of the view, which may exceed the length asked for (the view is whole
// pages); an offset must be a multiple of the allocation granularity. Unmap
// takes a span Map returned (only its address counts).
//
// The default mapper maps with MapViewOfFile, read-only or read-write; when
// that fails it asks the allocator to give back its reserved address space
// and tries once more. It is a static object that lives as long as the
// process. Tests pass mappers of their own to reach the paths a real system
// rarely takes. Mappers are called from any thread.
#ifndef BASE_MEMORY_SHARED_REGION_MAPPER_H_
#define BASE_MEMORY_SHARED_REGION_MAPPER_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>

namespace base {

class SharedRegionMapper {
 public:
  virtual std::optional<std::span<uint8_t>> Map(HANDLE section, bool write_allowed,
                                                uint64_t offset, uint64_t size) = 0;
  virtual void Unmap(std::span<uint8_t> view) = 0;

 protected:
  // Mappers are never deleted through this interface.
  ~SharedRegionMapper() = default;
};

class DefaultSharedRegionMapper final : public SharedRegionMapper {
 public:
  constexpr DefaultSharedRegionMapper() = default;

  std::optional<std::span<uint8_t>> Map(HANDLE section, bool write_allowed, uint64_t offset,
                                        uint64_t size) override;
  void Unmap(std::span<uint8_t> view) override;
};

SharedRegionMapper* GetDefaultSharedRegionMapper();

// The allocation granularity of the system (views begin on multiples of it).
uint64_t GetAllocationGranularity();

}  // namespace base

#endif  // BASE_MEMORY_SHARED_REGION_MAPPER_H_
