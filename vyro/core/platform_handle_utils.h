// Conversions between the handle types that cross the IPC core's layers: a
// shared-memory region's section handle and the PlatformHandles that carry
// it, and the API's process-handle record and an owned Process.
#ifndef VYRO_CORE_PLATFORM_HANDLE_UTILS_H_
#define VYRO_CORE_PLATFORM_HANDLE_UTILS_H_

#include <cstdint>

#include "base/process/process.h"
#include "base/win/scoped_handle.h"
#include "vyro/public/c/vyro_system.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

// A region travels as one PlatformHandle: `first` takes the section handle,
// `second` is left empty.
void RegionHandleToPlatformHandles(base::win::ScopedHandle section, PlatformHandle* first,
                                   PlatformHandle* second);

// The inverse: `out` takes the handle of `first`; both are consumed, and
// `second` (empty for every region of this system) is closed unused.
void PlatformHandlesToRegionHandle(base::win::ScopedHandle* out, PlatformHandle first,
                                   PlatformHandle second);

// The process named by `record` as a Process of the library's own: a
// struct_size below 16 answers kVyroResultInvalidArgument; a handle of 0
// gives an empty Process and kVyroResultOk; otherwise the handle is
// duplicated with the same access (the caller keeps its own) and the answer
// is kVyroResultOk, or kVyroResultInvalidArgument when it cannot be
// duplicated. A null record is an empty Process.
VyroResult ProcessFromVyroPlatformProcessHandle(const VyroPlatformProcessHandle* record,
                                              base::Process* out);

}  // namespace vyro::core

#endif  // VYRO_CORE_PLATFORM_HANDLE_UTILS_H_
