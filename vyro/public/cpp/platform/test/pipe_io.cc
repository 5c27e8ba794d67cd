/*
 * Turns overlapped pipe operations into blocking calls with a time limit. The write and read loops
 * call TransferOnce at a moving offset until the full size is moved or a transfer yields nothing.
 * The limit applies to each transfer, so several partial ones can together outlast it.
 */
#include "vyro/public/cpp/platform/test/pipe_io.h"

#include "base/win/scoped_handle.h"

namespace vyro::test {

namespace {

// One overlapped read or write; the bytes moved, or -1 with `*error` set.
long long TransferOnce(HANDLE pipe, bool write, void* buffer, DWORD size, DWORD timeout_ms,
                       DWORD* error) {
  // Manual-reset, because GetOverlappedResult may wait on it again after the first wait; an
  // auto-reset event could leave it blocked.
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  const BOOL done = write ? ::WriteFile(pipe, buffer, size, nullptr, &overlapped)
                          : ::ReadFile(pipe, buffer, size, nullptr, &overlapped);
  if (!done && ::GetLastError() != ERROR_IO_PENDING) {
    *error = ::GetLastError();
    return -1;
  }
  // A cancelled operation normally fails below with ERROR_OPERATION_ABORTED, but one that
  // completed first still returns its bytes.
  if (::WaitForSingleObject(event.get(), timeout_ms) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &overlapped);
  }
  // Waits for the final status in every case, so the record outlives it.
  DWORD bytes = 0;
  if (!::GetOverlappedResult(pipe, &overlapped, &bytes, TRUE)) {
    *error = ::GetLastError();
    return -1;
  }
  return bytes;
}

}  // namespace

bool WriteToPipe(HANDLE pipe, std::string_view bytes, DWORD timeout_ms) {
  std::string copy(bytes);
  size_t written = 0;
  while (written < copy.size()) {
    DWORD error = 0;
    const long long count = TransferOnce(pipe, true, copy.data() + written,
                                         static_cast<DWORD>(copy.size() - written), timeout_ms,
                                         &error);
    // Zero progress counts as failure, or the loop might never end.
    if (count <= 0) return false;
    written += static_cast<size_t>(count);
  }
  return true;
}

std::string ReadFromPipe(HANDLE pipe, size_t size, DWORD* error, DWORD timeout_ms) {
  std::string bytes(size, '\0');
  size_t read = 0;
  DWORD last_error = 0;
  while (read < size) {
    const long long count = TransferOnce(pipe, false, bytes.data() + read,
                                         static_cast<DWORD>(size - read), timeout_ms, &last_error);
    if (count <= 0) break;
    read += static_cast<size_t>(count);
  }
  // Drops the unfilled zeros: if 5 of 8 bytes came before a time-out, 5 are returned.
  bytes.resize(read);
  if (error) *error = last_error;
  return bytes;
}

}  // namespace vyro::test
