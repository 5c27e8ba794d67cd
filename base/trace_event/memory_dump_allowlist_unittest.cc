#include "base/trace_event/memory_dump_allowlist.h"

#include <algorithm>
#include <string_view>

#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

struct NameCase {
  std::string_view name;
  bool allowed;
};

TEST(MemoryDumpAllowlistTest, DumpNames) {
  const NameCase kCases[] = {
      // Prefixes followed by hexadecimal digits only, either case.
      {"global/0", true},
      {"global/1a2B3c", true},
      {"global/DEADBEEF", true},
      {"shared_memory/00FF00FF00FF00FF00FF00FF00FF00FF", true},
      {"shared_memory/abcdef0123456789", true},
      // Any other character after the prefix refuses the name, however
      // the rest would match.
      {"global/12g4", false},
      {"global/0x12", false},
      {"global/12/vyro", false},
      {"shared_memory/00FF-00FF", false},
      {"shared_memory/ 1", false},
      // Prefixes must be exact.
      {"Global/12", false},
      {"shared_memoryAB", false},
      // Table entries, exactly.
      {"vyro", true},
      {"vyro/messages", true},
      {"vyro/message_pipe", true},
      {"vyro/data_pipe_consumer", true},
      {"vyro/watcher", true},
      {"vyro/", false},
      {"vyro/message", false},
      {"vyro/messages/x", false},
      {"vyr", false},
      {"VYRO", false},
      {"", false},
      // Addresses collapse into the "0x?" entry, whatever follows "0x".
      {"vyro/queued_ipc_channel_message/0x1F2e3d", true},
      {"vyro/queued_ipc_channel_message/0x", true},
      {"vyro/queued_ipc_channel_message/0x?", false},  // becomes "0x??"
      {"vyro/queued_ipc_channel_message/0x12g", false},
      {"vyro/queued_ipc_channel_message/12", false},
      {"vyro/queued_ipc_channel_message/", false},
  };
  for (const NameCase& test : kCases) {
    EXPECT_EQ(IsDumpNameAllowlisted(test.name), test.allowed) << test.name;
  }
}

TEST(MemoryDumpAllowlistTest, ProviderNames) {
  EXPECT_TRUE(IsDumpProviderAllowlisted("SharedMemoryTracker"));
  EXPECT_TRUE(IsDumpProviderAllowlisted("VyroHandleTable"));
  EXPECT_TRUE(IsDumpProviderAllowlisted("VyroMessages"));
  EXPECT_FALSE(IsDumpProviderAllowlisted("VyroMessage"));
  EXPECT_FALSE(IsDumpProviderAllowlisted("VyroMessagesX"));
  EXPECT_FALSE(IsDumpProviderAllowlisted("sharedmemorytracker"));
  EXPECT_FALSE(IsDumpProviderAllowlisted(""));
  // The first and the last entry are found: the search has no
  // off-by-one at either end.
  for (std::span<const std::string_view> table :
       {internal::DumpProviderAllowlist(), internal::DumpNameAllowlist()}) {
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
    EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());
  }
  EXPECT_TRUE(IsDumpProviderAllowlisted(internal::DumpProviderAllowlist().front()));
  EXPECT_TRUE(IsDumpProviderAllowlisted(internal::DumpProviderAllowlist().back()));
  EXPECT_TRUE(IsDumpNameAllowlisted(internal::DumpNameAllowlist().front()));
  EXPECT_TRUE(IsDumpNameAllowlisted(internal::DumpNameAllowlist().back()));
}

TEST(MemoryDumpAllowlistTest, Rewriting) {
  const struct {
    std::string_view name;
    std::string_view rewritten;
  } kCases[] = {
      {"a/0x12AB/b", "a/0x?/b"},
      {"0x", "0x?"},
      {"0xff0x1", "0x?x1"},   // the "0" of the second "0x" is a digit of the first run
      {"0x0x1", "0x?x1"},
      {"0X12", "0X12"},       // only a lower-case x starts an address
      {"x0", "x0"},
      {"a0xg", "a0x?g"},
      {"0x1/0x2", "0x?/0x?"},
      {"", ""},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(internal::RewriteDumpNameForAllowlist(test.name), test.rewritten) << test.name;
  }
}

}  // namespace
}  // namespace base::trace_event
