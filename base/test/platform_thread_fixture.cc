// Runs the thread-layer paths that end or inspect a whole process:
//   create-fails ERROR  thread creation fails with ERROR (decimal) for a
//                       stack size of 12345; an exception that ends the
//                       process is written out first as "exception CODE ARG";
//   name                names the main thread, then writes "continued" (a
//                       test runs this under its debugger).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/threading/platform_thread.h"

namespace {

DWORD g_creation_error = 0;

HANDLE WINAPI FailingCreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID,
                                  DWORD, LPDWORD) {
  ::SetLastError(g_creation_error);
  return nullptr;
}

LONG CALLBACK WriteException(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  std::printf("exception %08lX %llu\n", static_cast<unsigned long>(record.ExceptionCode),
              record.NumberParameters > 0
                  ? static_cast<unsigned long long>(record.ExceptionInformation[0])
                  : 0ull);
  std::fflush(stdout);
  return EXCEPTION_CONTINUE_SEARCH;
}

class Idle final : public base::PlatformThreadDelegate {
 public:
  void ThreadMain() override {}
};

int CreateFails(const char* error) {
  g_creation_error = static_cast<DWORD>(std::strtoul(error, nullptr, 10));
  base::internal::PlatformThreadSystemCalls calls =
      *base::internal::SetPlatformThreadSystemCallsForTesting(nullptr);
  calls.create_thread = &FailingCreateThread;
  base::internal::SetPlatformThreadSystemCallsForTesting(&calls);
  ::AddVectoredExceptionHandler(1, &WriteException);
  Idle idle;
  base::PlatformThreadHandle handle;
  const bool created = base::PlatformThread::CreateWithType(12345, &idle, &handle,
                                                            base::ThreadType::kNormalDefault, 0);
  std::printf("created %d\n", created ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "create-fails") == 0) return CreateFails(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "name") == 0) {
    base::PlatformThread::SetName("debugged thread");
    std::printf("continued\n");
    return 0;
  }
  return 3;
}
