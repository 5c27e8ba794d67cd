// GetLastNtStatus: the NT status code of the last system call on the calling
// thread that failed, as the system keeps it beside the last-error value.
//
//   if (!::CloseHandle(handle)) status = GetLastNtStatus();  // 0xC0000008
//
// Any thread may call it; it reads only the calling thread's own state.
#ifndef BASE_WIN_NT_STATUS_H_
#define BASE_WIN_NT_STATUS_H_

#include <cstdint>

namespace base::win {

int32_t GetLastNtStatus();

}  // namespace base::win

#endif  // BASE_WIN_NT_STATUS_H_
