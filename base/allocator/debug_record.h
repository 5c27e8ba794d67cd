// DebugRecord: a named 64-bit value that the allocator leaves in a local
// variable just before it stops the process, so that a crash dump of the
// stopping thread shows it. The key holds up to eight characters of the
// name, followed by a NUL when the name is shorter, the remaining bytes
// blanks.
//
// KeepForCrashDump(&record) passes the record's address to a function the
// compiler may not remove, so the record is really written to the stack
// before the stop. The same goes for the 32-bit markers some crash places
// keep to tell otherwise identical frames apart.
#ifndef BASE_ALLOCATOR_DEBUG_RECORD_H_
#define BASE_ALLOCATOR_DEBUG_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

struct DebugRecord {
  DebugRecord(const char* name, uint64_t record_value) : value(record_value) {
    size_t i = 0;
    for (; i < sizeof(key) && name[i]; ++i) key[i] = name[i];
    if (i < sizeof(key)) key[i++] = '\0';
    for (; i < sizeof(key); ++i) key[i] = ' ';
  }

  char key[8];
  uint64_t value;
};
static_assert(sizeof(DebugRecord) == 16);

// Keeps `size` bytes at `object` alive in the stack image of a dump.
void KeepForCrashDump(const volatile void* object, size_t size);

inline void KeepForCrashDump(const DebugRecord& record) {
  KeepForCrashDump(&record, sizeof(record));
}
inline void KeepForCrashDump(const volatile uint32_t& marker) {
  KeepForCrashDump(&marker, sizeof(marker));
}

// Test seam: while set, every kept record and marker is also shown to
// `observer`, in the order the crash place keeps them. Null in every real
// run.
using CrashRecordObserver = void (*)(const void* object, size_t size);
void SetCrashRecordObserverForTesting(CrashRecordObserver observer);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_DEBUG_RECORD_H_
