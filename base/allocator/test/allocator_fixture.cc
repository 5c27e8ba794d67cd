// Ends itself in one of the allocator's ways, chosen by its arguments, so
// that tests can read the whole exit code and what it wrote first:
//   commit-fails <error>     a commit that fails with that system error
//   decommit-fails <error>   a decommit that fails with that system error
//   report <place>           a crash place (mapping, commit, oom, too-large,
//                            free-list, refcount), printing every record
//                            and marker it keeps, in order
//   pool-failure <error>     pool reservation failing with that error
//   pools-after-failed-tries pool reservation whose tries at an address all
//                            fail (out of range, occupied, placed elsewhere)
//   pools-from-threads       pool reservation from eight threads at once
//   rand-bytes               random bytes from ProcessPrng
//   tls                      the TLS key and the image's TLS callback
//   tls-twice                a second TLS key
//   log-fatal                a FATAL allocator log line
// It exits with 0 when it survives.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/allocator_base/allocator_log_message.h"
#include "base/allocator/allocator_base/fast_random.h"
#include "base/allocator/allocator_tls_callback.h"
#include "base/allocator/debug_record.h"
#include "base/allocator/oom.h"
#include "base/allocator/page_allocator.h"
#include "base/allocator/test/scripted_virtual_memory.h"

namespace base::allocator {
namespace {

DWORD g_error = 0;

void Print(const char* text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)),
              &written, nullptr);
}

void PrintRecord(const void* object, size_t size) {
  char line[96];
  if (size == sizeof(DebugRecord)) {
    const auto* record = static_cast<const DebugRecord*>(object);
    char key[9];
    for (int i = 0; i < 8; ++i) key[i] = record->key[i] ? record->key[i] : '.';
    key[8] = '\0';
    std::snprintf(line, sizeof(line), "record [%s]=%llu\n", key,
                  static_cast<unsigned long long>(record->value));
  } else if (size == sizeof(uint32_t)) {
    std::snprintf(line, sizeof(line), "marker %u\n",
                  *static_cast<const volatile uint32_t*>(object));
  } else {
    std::snprintf(line, sizeof(line), "object of %zu bytes\n", size);
  }
  Print(line);
}

void* CommitFails(void* address, size_t size, DWORD type, DWORD protection) {
  if (!(type & MEM_RESERVE)) {
    ::SetLastError(g_error);
    return nullptr;
  }
  return ::VirtualAlloc(address, size, type, protection);
}

BOOL DecommitFails(void* address, size_t size, DWORD type) {
  if (type == MEM_DECOMMIT) {
    ::SetLastError(g_error);
    return FALSE;
  }
  return ::VirtualFree(address, size, type);
}

void* ReserveFails(void* address, size_t size, DWORD type, DWORD protection) {
  if (type & MEM_RESERVE) {
    ::SetLastError(g_error);
    return nullptr;
  }
  return ::VirtualAlloc(address, size, type, protection);
}

void* RealAlloc(void* address, size_t size, DWORD type, DWORD protection) {
  return ::VirtualAlloc(address, size, type, protection);
}

BOOL RealFree(void* address, size_t size, DWORD type) { return ::VirtualFree(address, size, type); }

int Report(const char* place) {
  SetCrashRecordObserverForTesting(&PrintRecord);
  const RootMemoryTotals totals = {6291456, 1000, 4096};
  if (!std::strcmp(place, "mapping")) ReportMappingFailure(totals, 2097152);
  if (!std::strcmp(place, "commit")) ReportCommitFailure(totals, 48);
  if (!std::strcmp(place, "oom")) ReportAllocatorOutOfMemory(totals, 100);
  if (!std::strcmp(place, "too-large")) ReportTooLargeAllocation(0x7FE00001);
  if (!std::strcmp(place, "free-list")) ReportFreeListCorruption(320);
  if (!std::strcmp(place, "refcount")) ReportSlotRefCountCorruption(0x4);
  return 2;
}

// The TLS key's destructor: says which value it got and, for the direct
// call (value 7), the last error it found.
void TlsDestructor(void* value) {
  const DWORD error = ::GetLastError();
  char line[64];
  const auto number = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value));
  if (number == 7) {
    std::snprintf(line, sizeof(line), "destructor %llu error %lu\n", number, error);
  } else {
    std::snprintf(line, sizeof(line), "destructor %llu\n", number);
  }
  Print(line);
}

void DetachCallback() { Print("detach\n"); }

DWORD g_key = 0;

DWORD WINAPI SetValueAndEnd(void*) {
  ::TlsSetValue(g_key, reinterpret_cast<void*>(9));
  return 0;
}

int Tls() {
  if (!CreateAllocatorTlsKey(&g_key, &TlsDestructor)) return 3;
  SetAllocatorDetachCallback(&DetachCallback);
  // Called directly: attach reasons do nothing, a thread detach hands the
  // value over and keeps the last error.
  ::TlsSetValue(g_key, reinterpret_cast<void*>(7));
  ::SetLastError(1234);
  AllocatorTlsCallback(nullptr, DLL_PROCESS_ATTACH, nullptr);
  AllocatorTlsCallback(nullptr, DLL_THREAD_ATTACH, nullptr);
  AllocatorTlsCallback(nullptr, DLL_THREAD_DETACH, nullptr);
  char line[64];
  std::snprintf(line, sizeof(line), "after callback error %lu\n", ::GetLastError());
  Print(line);
  // A thread that ends: the image's callback runs on it.
  HANDLE thread = ::CreateThread(nullptr, 0, &SetValueAndEnd, nullptr, 0, nullptr);
  if (!thread) return 4;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  Print("thread joined\n");
  // A process detach: the detach callback, then the value. Called
  // directly: Wine runs an executable's TLS callbacks at thread exit but not
  // at process exit (a DLL's run at both).
  ::TlsSetValue(g_key, reinterpret_cast<void*>(11));
  AllocatorTlsCallback(nullptr, DLL_PROCESS_DETACH, nullptr);
  // Nothing left for a real process detach to report.
  ::TlsSetValue(g_key, nullptr);
  SetAllocatorDetachCallback(nullptr);
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  g_error = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : 0;
  if (!std::strcmp(mode, "commit-fails")) {
    void* region = ReservePagesWithFallback(nullptr, 1 << 20, kPageInaccessible);
    static constexpr PageAllocatorSystemForTesting kSystem = {&CommitFails, &RealFree};
    SetPageAllocatorSystemForTesting(&kSystem);
    SetPagesAccessOrDie(region, 4096, kPageReadWrite);
    return 0;
  }
  if (!std::strcmp(mode, "decommit-fails")) {
    void* region = ReservePagesWithFallback(nullptr, 1 << 20, kPageInaccessible);
    CommitPagesOrDie(region, 4096, kPageReadWrite);
    static constexpr PageAllocatorSystemForTesting kSystem = {&RealAlloc, &DecommitFails};
    SetPageAllocatorSystemForTesting(&kSystem);
    DecommitPagesOrDie(region, 4096);
    return 0;
  }
  if (!std::strcmp(mode, "report") && argc > 2) return Report(argv[2]);
  if (!std::strcmp(mode, "pool-failure")) {
    SetCrashRecordObserverForTesting(&PrintRecord);
    static constexpr PageAllocatorSystemForTesting kSystem = {&ReserveFails, &RealFree};
    SetPageAllocatorSystemForTesting(&kSystem);
    ReservePools();
    return 0;
  }
  if (!std::strcmp(mode, "pools-after-failed-tries")) {
    using test::VirtualMemoryStep;
    const VirtualMemoryStep kOutOfRange = VirtualMemoryStep::Fail(ERROR_INVALID_PARAMETER);
    const VirtualMemoryStep kOccupied = VirtualMemoryStep::Fail(ERROR_INVALID_ADDRESS);
    const VirtualMemoryStep kElsewhere = VirtualMemoryStep::Elsewhere();
    const VirtualMemoryStep kReal = VirtualMemoryStep::Real();
    // Regular pool: three failed tries, then the over-size reservation and
    // the exact one inside it; the guarded pool the same, in another order.
    test::ScopedScriptedVirtualMemory script({kOutOfRange, kOccupied, kElsewhere, kReal, kReal,
                                              kElsewhere, kOutOfRange, kOccupied});
    ReservePools();
    const uintptr_t regular = g_regular_pool_base;
    const uintptr_t guarded = g_guarded_pool_base;
    MEMORY_BASIC_INFORMATION guard = {};
    ::VirtualQuery(reinterpret_cast<void*>(guarded - 65536), &guard, sizeof(guard));
    char line[160];
    std::snprintf(line, sizeof(line),
                  "reservations %zu\nregular aligned %d\nguarded aligned %d\nguard reserved %d\n",
                  script.calls().size(), regular != kNoPoolBase && regular % kPoolSize == 0,
                  guarded != kNoPoolBase && guarded % kPoolSize == 0,
                  guard.State == MEM_RESERVE && guard.AllocationBase == guard.BaseAddress);
    Print(line);
    return 0;
  }
  if (!std::strcmp(mode, "pools-from-threads")) {
    HANDLE start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[8];
    for (HANDLE& thread : threads) {
      thread = ::CreateThread(
          nullptr, 0,
          [](void* event) -> DWORD {
            ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
            ReservePools();
            return 0;
          },
          start, 0, nullptr);
      if (!thread) return 4;
    }
    ::SetEvent(start);
    ::WaitForMultipleObjects(8, threads, TRUE, INFINITE);
    char line[64];
    std::snprintf(line, sizeof(line), "reserved %llu\n",
                  static_cast<unsigned long long>(GetTotalReservedBytes()));
    Print(line);
    return 0;
  }
  if (!std::strcmp(mode, "rand-bytes")) {
    unsigned char bytes[32] = {};
    AllocRandBytes(bytes, sizeof(bytes));
    int nonzero = 0;
    for (unsigned char byte : bytes) nonzero += byte != 0;
    Print(nonzero > 0 ? "random bytes: filled\n" : "random bytes: all zero\n");
    return 0;
  }
  if (!std::strcmp(mode, "tls")) return Tls();
  if (!std::strcmp(mode, "tls-twice")) {
    DWORD key;
    CreateAllocatorTlsKey(&key, &TlsDestructor);
    Print("first key\n");
    CreateAllocatorTlsKey(&key, &TlsDestructor);
    return 0;
  }
  if (!std::strcmp(mode, "log-fatal")) {
    AllocatorLogMessage("test\\fixture.cc", 42, kAllocatorLogFatal).stream() << "the end";
    return 0;
  }
  return 2;
}

}  // namespace
}  // namespace base::allocator

int main(int argc, char** argv) { return base::allocator::Run(argc, argv); }
