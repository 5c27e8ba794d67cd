// DumpGuidFromName: the 64-bit guid of a memory-dump node, derived from a
// text so that every process that names the same thing gets the same guid.
//
//   uint64_t guid = DumpGuidFromName("shared_memory/00FF...");
//
// The guid is the first 8 bytes of the SHA-1 digest of the text's bytes,
// read little-endian ("abc" gives 0x6A810647363E99A9). Any thread.
#ifndef BASE_TRACE_EVENT_DUMP_GUID_H_
#define BASE_TRACE_EVENT_DUMP_GUID_H_

#include <cstdint>
#include <string_view>

namespace base::trace_event {

uint64_t DumpGuidFromName(std::string_view name);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_DUMP_GUID_H_
