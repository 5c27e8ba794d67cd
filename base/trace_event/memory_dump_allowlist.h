// The allowlists of memory dumps: which dump sources and which node names
// may appear in a dump taken at the restricted level of detail (0), where
// anything else is folded into one discard node.
//
//   IsDumpProviderAllowlisted("SharedMemoryTracker")            -> true
//   IsDumpNameAllowlisted("shared_memory/0A1B")                 -> true
//   IsDumpNameAllowlisted("vyro/queued_ipc_channel_message/0x2f") -> true
//
// Node names are matched after rewriting: each "0x" becomes "0x?" and the
// hexadecimal digits that follow it are dropped, so one table entry covers
// every address. Names under "global/" and "shared_memory/" are allowed when
// only hexadecimal digits follow the prefix. Both tables are sorted
// bytewise and searched by binary search. Pure functions; any thread.
#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_ALLOWLIST_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_ALLOWLIST_H_

#include <span>
#include <string>
#include <string_view>

namespace base::trace_event {

bool IsDumpProviderAllowlisted(std::string_view name);
bool IsDumpNameAllowlisted(std::string_view name);

namespace internal {

// The tables, sorted bytewise.
std::span<const std::string_view> DumpProviderAllowlist();
std::span<const std::string_view> DumpNameAllowlist();

// The name as it is looked up: "0x" followed by hexadecimal digits becomes
// "0x?".
std::string RewriteDumpNameForAllowlist(std::string_view name);

}  // namespace internal

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_ALLOWLIST_H_
