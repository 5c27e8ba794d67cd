// Resident-size counting for memory dumps: how many bytes of an address
// range are in the process's working set now.
//
//   std::optional<uint64_t> resident = CountResidentBytes(start, size);
//   uint64_t reported = resident.value_or(size);
//
// The range is asked about page by page (4096-byte pages) through the
// working-set query of the system, in chunks of 8 MiB. A failed query makes
// the result empty and logs the ERROR line "CountResidentBytes failed. The
// resident size is invalid". Any thread; the range must stay mapped during
// the call.
#ifndef BASE_TRACE_EVENT_RESIDENT_BYTES_H_
#define BASE_TRACE_EVENT_RESIDENT_BYTES_H_

#include <windows.h>

#include <psapi.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace base::trace_event {

// The page size that dumps count in.
constexpr size_t GetPageSize() { return 4096; }

// The resident bytes of [start, start + size); 0 for size 0.
std::optional<uint64_t> CountResidentBytes(const void* start, size_t size);

// The same for a view of shared memory at `address`, which need not begin on
// a page: the range is widened down to the page that holds `address`.
std::optional<uint64_t> CountResidentBytesInSharedMemory(const void* address, size_t size);

namespace internal {

inline constexpr size_t kResidencyChunkSize = 0x800000;

// The working-set query: fills `records` (each with its page address) for
// `count` pages; false when it fails.
using WorkingSetQuery = bool (*)(PSAPI_WORKING_SET_EX_INFORMATION* records, size_t count);

// CountResidentBytes with the query given.
std::optional<uint64_t> CountResidentBytesWith(WorkingSetQuery query, const void* start,
                                               size_t size);

}  // namespace internal

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_RESIDENT_BYTES_H_
