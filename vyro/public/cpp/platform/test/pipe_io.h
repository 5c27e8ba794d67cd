// Bounded blocking IO on overlapped pipe ends, for the platform tests: each
// call issues one overlapped operation with an event of its own and waits at
// most `timeout_ms` for it; an operation still pending then is cancelled
// and its final status awaited before the call returns.
#ifndef VYRO_PUBLIC_CPP_PLATFORM_TEST_PIPE_IO_H_
#define VYRO_PUBLIC_CPP_PLATFORM_TEST_PIPE_IO_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace vyro::test {

inline constexpr DWORD kPipeIOTimeoutMs = 10'000;

// Writes all of `bytes`; false on an error or a time-out.
bool WriteToPipe(HANDLE pipe, std::string_view bytes, DWORD timeout_ms = kPipeIOTimeoutMs);

// Reads until `size` bytes have arrived, the pipe fails or the time runs
// out; returns what arrived. `*error` (when given) gets the error that ended
// the reading, or 0.
std::string ReadFromPipe(HANDLE pipe, size_t size, DWORD* error = nullptr,
                         DWORD timeout_ms = kPipeIOTimeoutMs);

}  // namespace vyro::test

#endif  // VYRO_PUBLIC_CPP_PLATFORM_TEST_PIPE_IO_H_
