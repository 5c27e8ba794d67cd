// The allocator's out-of-memory ends and crash places.
//
// The allocator never returns null for lack of memory unless its caller
// asked for null: it ends the process. Out of memory (no address space, the
// commit limit, a request too large to serve) raises the non-continuable
// exception kAllocatorOutOfMemoryExceptionCode with the size as its one
// argument; corruption and misuse stop the process with a trap. Each place
// first leaves DebugRecords and markers on the stack for crash dumps.
//
// None of these returns. Reports that a root can reach with its lock held
// are called only after the root released it, so that hooks and dump
// writers may allocate. They run on the failing thread, without locks.
#ifndef BASE_ALLOCATOR_OOM_H_
#define BASE_ALLOCATOR_OOM_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

inline constexpr uint32_t kAllocatorOutOfMemoryExceptionCode = 0xE0000008;

// What an out-of-memory report records of the root that failed.
struct RootMemoryTotals {
  // Reserved super-page bytes plus reserved direct-mapping bytes.
  uint64_t reserved_bytes = 0;
  uint64_t allocated_bytes = 0;
  uint64_t committed_bytes = 0;
};

// Runs the out-of-memory hook, keeps `size` in a process global and raises
// kAllocatorOutOfMemoryExceptionCode. The foundation library's
// TerminateForAllocatorOutOfMemory ends here too, so the allocator needs
// nothing of the foundation library to end the process.
[[noreturn]] void TerminateForAllocatorOutOfMemory(size_t size);

// Calls the out-of-memory hook with `size` when one is set; none is set in
// this system, so it returns at once.
void RunAllocatorOutOfMemoryHook(size_t size);

// Records "va_size", "alloc", "commit" and "size", calls the report hook
// (when set) and ends the process as out of memory.
[[noreturn]] void ReportAllocatorOutOfMemory(const RootMemoryTotals& totals, size_t size);
// No address space for a super page or a direct mapping (marker 52).
[[noreturn]] void ReportMappingFailure(const RootMemoryTotals& totals, size_t size);
// A commit that failed even after empty spans were decommitted (marker 60).
[[noreturn]] void ReportCommitFailure(const RootMemoryTotals& totals, size_t size);
// A request above what the allocator serves at all (marker 18).
[[noreturn]] void ReportTooLargeAllocation(size_t size);
// A free-list entry that fails its checks; the caller has kept "first" and
// "second" already. Records "slotsize", then traps.
[[noreturn]] void ReportFreeListCorruption(size_t slot_size);
// A slot reference count word in an impossible state (a double free):
// records "refcount" and marker 455, then traps.
[[noreturn]] void ReportSlotRefCountCorruption(uint32_t word);
// The pools could not be reserved: marker 58 and "error" (the saved system
// error), then a stop at a place of its own for error 8, for errors 635 and
// 1455, and for any other error.
[[noreturn]] void CrashOnPoolReservationFailure();

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_OOM_H_
