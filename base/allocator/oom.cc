/*
 * Ends the process in ways a crash dump can tell apart. Each report function puts markers or
 * DebugRecords in its own stack frame and passes them to KeepForCrashDump, which forces the bytes
 * into memory. The out-of-memory reports then funnel into TerminateForAllocatorOutOfMemory, which
 * runs the hook, saves the size and raises the exception; the corruption and pool reports trap
 * instead. The order of records matters, since some marker numbers occur in more than one place.
 */
#include "base/allocator/oom.h"

#include <windows.h>

#include "base/allocator/debug_record.h"
#include "base/allocator/page_allocator.h"

namespace base::allocator {

namespace {

// Nothing in this system sets either hook.
void (*g_out_of_memory_hook)(size_t) = nullptr;
// Called after the totals are recorded and before the out-of-memory hook. ReportTooLargeAllocation
// goes straight to the termination and bypasses it.
void (*g_report_hook)(size_t) = nullptr;

CrashRecordObserver g_crash_record_observer = nullptr;

// The size of the request that ended the process, for a crash dump.
volatile size_t g_out_of_memory_size = 0;

// Error codes of pool reservation failures that crash places tell apart.
constexpr DWORD kNotEnoughMemory = ERROR_NOT_ENOUGH_MEMORY;  // 8
constexpr DWORD kCommitMinimum = ERROR_COMMITMENT_MINIMUM;    // 635
constexpr DWORD kCommitLimit = ERROR_COMMITMENT_LIMIT;        // 1455
// Stops the build if the system headers' names do not match the numbers that callers and tests
// rely on.
static_assert(kCommitMinimum == 635 && kCommitLimit == 1455);

// Kept out of line so that the trap has an address of its own, apart from the other pool failures.
[[noreturn]] __attribute__((noinline)) void CrashPoolReservationNoMemory() {
  volatile uint32_t marker = 47;
  KeepForCrashDump(marker);
  __builtin_trap();
}

// Marker 52 is also used by ReportMappingFailure. Here it follows marker 58 and an "error" record
// and ends in a trap, while there it precedes "va_size" and ends in the exception.
[[noreturn]] __attribute__((noinline)) void CrashPoolReservationCommitLimit() {
  volatile uint32_t marker = 52;
  KeepForCrashDump(marker);
  __builtin_trap();
}

}  // namespace

__attribute__((noinline)) void KeepForCrashDump(const volatile void* object, size_t size) {
  // The observer runs before the process ends, so a test can print each record in the order it was
  // kept.
  if (g_crash_record_observer) g_crash_record_observer(const_cast<const void*>(object), size);
  // The compiler must assume the bytes are read here.
  asm volatile("" : : "r"(object), "r"(size) : "memory");
}

void SetCrashRecordObserverForTesting(CrashRecordObserver observer) {
  g_crash_record_observer = observer;
}

void RunAllocatorOutOfMemoryHook(size_t size) {
  if (g_out_of_memory_hook) g_out_of_memory_hook(size);
}

__attribute__((noinline)) void TerminateForAllocatorOutOfMemory(size_t size) {
  RunAllocatorOutOfMemoryHook(size);
  // A volatile store, so it is kept although nothing here reads it back.
  g_out_of_memory_size = size;
  const ULONG_PTR argument = size;
  ::RaiseException(kAllocatorOutOfMemoryExceptionCode, EXCEPTION_NONCONTINUABLE, 1, &argument);
  // A handler cannot resume a non-continuable exception; never get past it.
  __builtin_trap();
}

__attribute__((noinline)) void ReportAllocatorOutOfMemory(const RootMemoryTotals& totals,
                                                          size_t size) {
  // Each record is a separate local that is still in scope when the process ends, so all four are
  // in this frame together.
  const DebugRecord va_size("va_size", totals.reserved_bytes);
  KeepForCrashDump(va_size);
  const DebugRecord alloc("alloc", totals.allocated_bytes);
  KeepForCrashDump(alloc);
  const DebugRecord commit("commit", totals.committed_bytes);
  KeepForCrashDump(commit);
  const DebugRecord size_record("size", size);
  KeepForCrashDump(size_record);
  if (g_report_hook) g_report_hook(size);
  TerminateForAllocatorOutOfMemory(size);
}

__attribute__((noinline)) void ReportMappingFailure(const RootMemoryTotals& totals,
                                                    size_t size) {
  // Kept before the shared report, so the marker comes ahead of the four records and tells this
  // failure from a commit failure, which leaves 60.
  volatile uint32_t marker = 52;
  KeepForCrashDump(marker);
  ReportAllocatorOutOfMemory(totals, size);
}

__attribute__((noinline)) void ReportCommitFailure(const RootMemoryTotals& totals,
                                                   size_t size) {
  volatile uint32_t marker = 60;
  KeepForCrashDump(marker);
  ReportAllocatorOutOfMemory(totals, size);
}

__attribute__((noinline)) void ReportTooLargeAllocation(size_t size) {
  volatile uint32_t marker = 18;
  KeepForCrashDump(marker);
  TerminateForAllocatorOutOfMemory(size);
}

__attribute__((noinline)) void ReportFreeListCorruption(size_t slot_size) {
  const DebugRecord slot_size_record("slotsize", slot_size);
  KeepForCrashDump(slot_size_record);
  __builtin_trap();
}

__attribute__((noinline)) void ReportSlotRefCountCorruption(uint32_t word) {
  const DebugRecord refcount("refcount", word);
  KeepForCrashDump(refcount);
  volatile uint32_t marker = 455;
  KeepForCrashDump(marker);
  __builtin_trap();
}

__attribute__((noinline)) void CrashOnPoolReservationFailure() {
  volatile uint32_t marker = 58;
  KeepForCrashDump(marker);
  // Uses the error saved when the reservation failed, because the thread's last error may have
  // been changed by later system calls.
  const DWORD error = GetLastMapError();
  const DebugRecord error_record("error", error);
  KeepForCrashDump(error_record);
  if (error == kNotEnoughMemory) CrashPoolReservationNoMemory();
  if (error == kCommitMinimum || error == kCommitLimit) CrashPoolReservationCommitLimit();
  // Reached for other errors: 87, for example, leaves marker 58 and its "error" record but no
  // second marker.
  __builtin_trap();
}

}  // namespace base::allocator
