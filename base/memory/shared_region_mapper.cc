#include "base/memory/shared_region_mapper.h"

#include "base/allocator/page_allocator.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

constinit DefaultSharedRegionMapper g_default_mapper;

// The bytes from `address` to the end of the region VirtualQuery reports
// for it; 0 when the query fails.
uint64_t UsableBytesFrom(void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (::VirtualQuery(address, &info, sizeof(info)) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize -
         reinterpret_cast<uintptr_t>(address);
}

}  // namespace

std::optional<std::span<uint8_t>> DefaultSharedRegionMapper::Map(HANDLE section,
                                                                 bool write_allowed,
                                                                 uint64_t offset,
                                                                 uint64_t size) {
  const DWORD access = write_allowed ? (FILE_MAP_READ | FILE_MAP_WRITE) : FILE_MAP_READ;
  const DWORD offset_high = static_cast<DWORD>(offset >> 32);
  const DWORD offset_low = static_cast<DWORD>(offset);
  void* address = ::MapViewOfFile(section, access, offset_high, offset_low, size);
  if (!address) {
    // Out of address space, perhaps: what the allocator holds back may make
    // room for one more try.
    allocator::ReleaseAddressSpaceReservation();
    address = ::MapViewOfFile(section, access, offset_high, offset_low, size);
    if (!address) {
      allocator::ReleaseAddressSpaceReservation();
      return std::nullopt;
    }
  }
  return std::span<uint8_t>(static_cast<uint8_t*>(address), UsableBytesFrom(address));
}

void DefaultSharedRegionMapper::Unmap(std::span<uint8_t> view) {
  ::UnmapViewOfFile(view.data());
}

SharedRegionMapper* GetDefaultSharedRegionMapper() { return &g_default_mapper; }

uint64_t GetAllocationGranularity() {
  return win::WindowsVersionInfo::GetInstance().allocation_granularity();
}

}  // namespace base
