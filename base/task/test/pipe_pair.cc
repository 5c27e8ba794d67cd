/*
 * Opens both ends of a uniquely named local pipe, server first because the client can only open a
 * name that exists, and ends pending overlapped operations by cancelling them and polling their
 * records.
 */
#include "base/task/test/pipe_pair.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "gtest/gtest.h"

namespace base::test {

PipePair MakePipePair() {
  static std::atomic<int> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\vyro-test-pipe-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1));
  PipePair pipes;
  // One instance at most, and FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if the name is
  // already in use.
  pipes.server.Set(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  EXPECT_TRUE(pipes.server.is_valid()) << ::GetLastError();
  pipes.client.Set(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(pipes.client.is_valid()) << ::GetLastError();
  return pipes;
}

void EndPendingIO(HANDLE file, OVERLAPPED* overlapped) {
  if (HasOverlappedIoCompleted(overlapped)) return;
  ::CancelIoEx(file, overlapped);
  // The final status arrives asynchronously; wait for it on the record
  // itself, which is all a completion that goes to no port updates.
  for (int waited_ms = 0; !HasOverlappedIoCompleted(overlapped); ++waited_ms) {
    // Each pass sleeps for about 1 ms or longer, so the test fails after some ten seconds or more
    // instead of hanging.
    if (waited_ms == 10'000) {
      ADD_FAILURE() << "a cancelled operation never completed";
      return;
    }
    ::Sleep(1);
  }
}

}  // namespace base::test
