/*
 * Counts the pages of an address range that are in the working set and returns them as bytes. Both
 * public functions end in CountResidentBytesWith, which takes the system query as a function
 * pointer so that another can stand in for it. The shared-memory form first moves an unaligned
 * start down to its page.
 */
#include "base/trace_event/resident_bytes.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"

namespace base::trace_event {

namespace {

bool QueryCurrentProcessWorkingSet(PSAPI_WORKING_SET_EX_INFORMATION* records, size_t count) {
  // The call takes the array's size in bytes, not records. A full chunk is 2048 records, so the
  // product fits a DWORD easily.
  return ::K32QueryWorkingSetEx(::GetCurrentProcess(), records,
                                static_cast<DWORD>(count * sizeof(*records))) != 0;
}

}  // namespace

std::optional<uint64_t> CountResidentBytes(const void* start, size_t size) {
  return internal::CountResidentBytesWith(&QueryCurrentProcessWorkingSet, start, size);
}

std::optional<uint64_t> CountResidentBytesInSharedMemory(const void* address, size_t size) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(address);
  // Clears the low 12 bits: address 0x12345 gives 0x12000, and the size then grows by 0x345 so
  // that the end of the range stays put.
  const uintptr_t page_start = value & ~(uintptr_t{GetPageSize()} - 1);
  return CountResidentBytes(reinterpret_cast<const void*>(page_start),
                            size + (value - page_start));
}

namespace internal {

std::optional<uint64_t> CountResidentBytesWith(WorkingSetQuery query, const void* start,
                                               size_t size) {
  if (size == 0) return 0;
  const uintptr_t base = reinterpret_cast<uintptr_t>(start);
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> records;
  uint64_t resident_pages = 0;
  for (size_t offset = 0; offset < size; offset += kResidencyChunkSize) {
    const size_t chunk = std::min(kResidencyChunkSize, size - offset);
    // Rounds up, so a partly covered page counts whole: 1 byte asks for 1 page, 8193 bytes for 3.
    const size_t pages = (chunk + GetPageSize() - 1) / GetPageSize();
    // Resets every record, so no flags survive from the chunk before, and shortens the array for a
    // smaller last chunk.
    records.assign(pages, PSAPI_WORKING_SET_EX_INFORMATION{});
    for (size_t i = 0; i < pages; ++i) {
      records[i].VirtualAddress = reinterpret_cast<void*>(base + offset + i * GetPageSize());
    }
    if (!query(records.data(), pages)) {
      LOG(ERROR) << "CountResidentBytes failed. The resident size is invalid";
      // The pages counted in earlier chunks are dropped too, so a caller never gets a partial sum.
      return std::nullopt;
    }
    for (const PSAPI_WORKING_SET_EX_INFORMATION& record : records) {
      // Bit 0 is the Valid bit: the page is in the working set.
      if (record.VirtualAttributes.Flags & 1) ++resident_pages;
    }
  }
  return resident_pages * GetPageSize();
}

}  // namespace internal

}  // namespace base::trace_event
