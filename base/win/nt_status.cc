#include "base/win/nt_status.h"

#include <windows.h>

// Exported by ntdll by name; the system headers do not declare it.
extern "C" __declspec(dllimport) LONG NTAPI RtlGetLastNtStatus();

namespace base::win {

int32_t GetLastNtStatus() { return static_cast<int32_t>(::RtlGetLastNtStatus()); }

}  // namespace base::win
