/*
 * Answers whether a dump source or node name is on a fixed list, by binary search over two tables
 * built at compile time. Source names are looked up as given. Node names either pass or fail a
 * prefix test, or are rewritten so that addresses collapse and then looked up.
 */
#include "base/trace_event/memory_dump_allowlist.h"

#include <algorithm>

namespace base::trace_event {

namespace {

using namespace std::string_view_literals;

// The sources of this library.
constexpr std::string_view kProviderAllowlist[] = {
    "SharedMemoryTracker"sv,
    "VyroHandleTable"sv,
    "VyroMessages"sv,
};

// The nodes this library writes: the IPC core's message count and its
// handle kinds, and its queued channel messages by address.
constexpr std::string_view kDumpNameAllowlist[] = {
    "vyro"sv,
    "vyro/data_pipe_consumer"sv,
    "vyro/data_pipe_producer"sv,
    "vyro/invitation"sv,
    "vyro/message_pipe"sv,
    "vyro/messages"sv,
    "vyro/platform_handle"sv,
    "vyro/queued_ipc_channel_message/0x?"sv,
    "vyro/shared_buffer"sv,
    "vyro/unknown"sv,
    "vyro/watcher"sv,
};

// lower_bound needs sorted input; an entry added out of order stops the build here instead of
// being missed at lookup.
static_assert(std::is_sorted(std::begin(kProviderAllowlist), std::end(kProviderAllowlist)));
static_assert(std::is_sorted(std::begin(kDumpNameAllowlist), std::end(kDumpNameAllowlist)));

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Empty text counts as all hexadecimal, so a bare "global/" passes.
bool IsAllHex(std::string_view text) { return std::all_of(text.begin(), text.end(), IsHexDigit); }

// string_view's ordering is the bytewise comparison over the shorter length,
// then the shorter first.
bool IsInTable(std::span<const std::string_view> table, std::string_view name) {
  // Finds the first entry not less than the name, which need not be equal: "vyro/message" lands on
  // "vyro/message_pipe" and is refused. A name past the last entry gives end(), which must be
  // ruled out before it is read.
  auto it = std::lower_bound(table.begin(), table.end(), name);
  return it != table.end() && *it == name;
}

}  // namespace

bool IsDumpProviderAllowlisted(std::string_view name) {
  return IsInTable(internal::DumpProviderAllowlist(), name);
}

bool IsDumpNameAllowlisted(std::string_view name) {
  constexpr std::string_view kGlobalPrefix = "global/";
  constexpr std::string_view kSharedMemoryPrefix = "shared_memory/";
  // A prefixed name is settled here and never rewritten, so the "x" in "global/0x12" refuses it.
  if (name.starts_with(kGlobalPrefix)) return IsAllHex(name.substr(kGlobalPrefix.size()));
  if (name.starts_with(kSharedMemoryPrefix)) {
    return IsAllHex(name.substr(kSharedMemoryPrefix.size()));
  }
  return IsInTable(internal::DumpNameAllowlist(), internal::RewriteDumpNameForAllowlist(name));
}

namespace internal {

std::span<const std::string_view> DumpProviderAllowlist() { return kProviderAllowlist; }

std::span<const std::string_view> DumpNameAllowlist() { return kDumpNameAllowlist; }

std::string RewriteDumpNameForAllowlist(std::string_view name) {
  std::string rewritten;
  rewritten.reserve(name.size() + 1);
  size_t i = 0;
  while (i < name.size()) {
    // The bound on i + 1 lets a final "0" be copied as an ordinary character.
    if (name[i] == '0' && i + 1 < name.size() && name[i + 1] == 'x') {
      rewritten += "0x?";
      i += 2;
      while (i < name.size() && IsHexDigit(name[i])) ++i;
      continue;
    }
    rewritten += name[i];
    ++i;
  }
  return rewritten;
}

}  // namespace internal

}  // namespace base::trace_event
