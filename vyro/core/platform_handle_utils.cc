#include "vyro/core/platform_handle_utils.h"

#include <windows.h>

#include <cstring>
#include <utility>

namespace vyro::core {

namespace {

// The API's result codes used here.
constexpr uint32_t kResultOk = 0;
constexpr uint32_t kResultInvalidArgument = 3;

// The record's layout.
constexpr uint32_t kProcessHandleRecordSize = 16;
constexpr size_t kStructSizeOffset = 0;
constexpr size_t kValueOffset = 8;

}  // namespace

void RegionHandleToPlatformHandles(base::win::ScopedHandle section, PlatformHandle* first,
                                   PlatformHandle* second) {
  *first = PlatformHandle(std::move(section));
  *second = PlatformHandle();
}

void PlatformHandlesToRegionHandle(base::win::ScopedHandle* out, PlatformHandle first,
                                   PlatformHandle /*second*/) {
  *out = first.TakeHandle();
}

uint32_t ProcessFromVyroPlatformProcessHandle(const VyroPlatformProcessHandle* record,
                                              base::Process* out) {
  *out = base::Process();
  if (record == nullptr) return kResultOk;
  const char* bytes = reinterpret_cast<const char*>(record);
  uint32_t struct_size = 0;
  std::memcpy(&struct_size, bytes + kStructSizeOffset, sizeof(struct_size));
  if (struct_size < kProcessHandleRecordSize) return kResultInvalidArgument;
  uint64_t value = 0;
  std::memcpy(&value, bytes + kValueOffset, sizeof(value));
  if (value == 0) return kResultOk;
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(),
                         reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                         ::GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return kResultInvalidArgument;
  }
  *out = base::Process(duplicate);
  return kResultOk;
}

}  // namespace vyro::core
