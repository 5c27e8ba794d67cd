// A process in which the system refuses the IO thread: VyroInitialize must
// answer 8 and leave nothing of the attempt behind but the process set-up,
// so that shut-down has nothing to wait for and a later initialisation,
// once threads start again, works. Exits 0 when every check holds.
#include <windows.h>

#include <cstdio>

#include "base/threading/platform_thread.h"
#include "vyro/core/configuration.h"
#include "vyro/core/core.h"
#include "vyro/core/entrypoints.h"
#include "vyro/core/ipc_support.h"

namespace {

int g_failures = 0;

void Expect(bool condition, const char* what) {
  std::printf("%s: %s\n", what, condition ? "ok" : "FAILED");
  if (!condition) ++g_failures;
}

HANDLE WINAPI RefuseThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                           LPDWORD) {
  ::SetLastError(ERROR_MAX_THRDS_REACHED);
  return nullptr;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  using vyro::core::VyroInitialize;
  using vyro::core::VyroShutdown;
  const VyroSystemThunks& thunks = vyro::core::GetSystemThunks();
  VyroInitializeOptions broker = {};
  broker.struct_size = sizeof(broker);
  broker.flags = kVyroInitializeFlagBrokerProcess;

  base::internal::PlatformThreadSystemCalls refusing =
      *base::internal::SetPlatformThreadSystemCallsForTesting(nullptr);
  refusing.create_thread = &RefuseThread;
  base::internal::SetPlatformThreadSystemCallsForTesting(&refusing);

  Expect(VyroInitialize(&broker) == kVyroResultResourceExhausted,
         "initialise answers 8 when the IO thread cannot start");
  Expect(vyro::core::GetCore() == nullptr, "no Core was made");
  Expect(vyro::core::GetConfiguration().is_broker_process == 0,
         "the configuration was not written");
  Expect(thunks.Close(1) == kVyroResultFailedPrecondition, "entries still answer 9");
  Expect(VyroShutdown(nullptr) == kVyroResultFailedPrecondition,
         "shut-down finds nothing to stop");
  Expect(VyroInitialize(&broker) == kVyroResultResourceExhausted, "and again");

  base::internal::SetPlatformThreadSystemCallsForTesting(nullptr);
  Expect(VyroInitialize(&broker) == kVyroResultOk, "initialise once threads start");
  Expect(vyro::core::GetCore() != nullptr, "a Core was made");
  Expect(vyro::core::GetConfiguration().is_broker_process == 1, "the configuration was written");
  Expect(VyroShutdown(nullptr) == kVyroResultOk, "shut down");
  return g_failures == 0 ? 0 : 1;
}
