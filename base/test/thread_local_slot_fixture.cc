// Runs what a test cannot do inside its own process, where slots are taken
// already and the TLS index exists:
//   exhaust  takes every slot of the process, reports, then takes one more;
//   race     starts threads that take the process's first slots at once.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "base/threading/thread_local_slot.h"

namespace {

constexpr int kRacingThreads = 16;

HANDLE g_start = nullptr;
LONG g_kept_values = 0;

DWORD WINAPI TakeSlotAndSetValue(void*) {
  ::WaitForSingleObject(g_start, INFINITE);
  auto* slot = new base::ThreadLocalSlot(nullptr);  // slots are never returned
  int value = 0;
  slot->Set(&value);
  if (slot->Get() == &value) ::InterlockedIncrement(&g_kept_values);
  slot->Set(nullptr);
  return 0;
}

int Race() {
  g_start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[kRacingThreads];
  for (HANDLE& thread : threads) {
    thread = ::CreateThread(nullptr, 0, &TakeSlotAndSetValue, nullptr, 0, nullptr);
    if (!thread) return 2;
  }
  ::SetEvent(g_start);
  ::WaitForMultipleObjects(kRacingThreads, threads, TRUE, INFINITE);
  std::printf("%ld threads kept their values\n", g_kept_values);
  return g_kept_values == kRacingThreads ? 0 : 1;
}

int Exhaust() {
  for (size_t i = 0; i < base::kThreadLocalSlotCount; ++i) new base::ThreadLocalSlot(nullptr);
  std::printf("took %zu slots\n", base::kThreadLocalSlotCount);
  std::fflush(stdout);
  new base::ThreadLocalSlot(nullptr);
  std::printf("took one more\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "exhaust") == 0) return Exhaust();
  if (argc == 2 && std::strcmp(argv[1], "race") == 0) return Race();
  return 3;
}
