/*
 * Passes handle ownership between types: a section handle is moved and stays the same handle,
 * while a process handle is duplicated so that the caller's own stays open.
 */
#include "vyro/core/platform_handle_utils.h"

#include <windows.h>

#include <utility>

namespace vyro::core {

void RegionHandleToPlatformHandles(base::win::ScopedHandle section, PlatformHandle* first,
                                   PlatformHandle* second) {
  *first = PlatformHandle(std::move(section));
  *second = PlatformHandle();
}

void PlatformHandlesToRegionHandle(base::win::ScopedHandle* out, PlatformHandle first,
                                   PlatformHandle /*second*/) {
  *out = first.TakeHandle();
}

VyroResult ProcessFromVyroPlatformProcessHandle(const VyroPlatformProcessHandle* record,
                                                base::Process* out) {
  *out = base::Process();
  if (record == nullptr) return kVyroResultOk;
  // Tested before value is read, so a record too short to hold that field is not read past its
  // end.
  if (record->struct_size < sizeof(VyroPlatformProcessHandle)) return kVyroResultInvalidArgument;
  if (record->value == 0) return kVyroResultOk;
  HANDLE duplicate = nullptr;
  // Source and target are both this process, so record->value must be a handle from its own table.
  if (!::DuplicateHandle(::GetCurrentProcess(),
                         reinterpret_cast<HANDLE>(static_cast<uintptr_t>(record->value)),
                         ::GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return kVyroResultInvalidArgument;
  }
  *out = base::Process(duplicate);
  return kVyroResultOk;
}

}  // namespace vyro::core
