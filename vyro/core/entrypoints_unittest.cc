// The library as a host sees it: each case runs the API host, which loads
// the built vyro_core.dll and drives it only through its table.
#include "vyro/core/entrypoints.h"

#include <regex>
#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace vyro::core {
namespace {

constexpr wchar_t kHost[] = L"vyro_api_host_fixture";

TEST(EntrypointsTest, TheHostCasesPass) {
  for (const wchar_t* name :
       {L"table-sizes", L"initialize-and-shutdown", L"initialize-option-sizes",
        L"options-and-flags", L"entries", L"message-pipes", L"message-tables", L"pipe-transfer",
        L"watchers", L"watchers-over-pipes"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    const base::test::ChildResult child = base::test::RunFixture(kHost, name);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, 0u) << child.output;
    EXPECT_EQ(child.output.find("FAILED"), std::string::npos) << child.output;
  }
}

// Fewer than 336 bytes offered is a host built against some other table:
// the process stops with a failed check, whose line carries the prefix
// items initialisation turns on (process id, thread id, time, tick count).
TEST(EntrypointsTest, ATableTooSmallStopsTheProcessWithAFailedCheck) {
  for (const wchar_t* name : {L"small-table", L"small-table-after-initialize"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    const base::test::ChildResult child = base::test::RunFixture(kHost, name);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)) << child.output;
    EXPECT_EQ(child.output.find("was filled"), std::string::npos) << child.output;
    const std::regex line("\\[(\\d+):(\\d+):\\d{4}/\\d{6}\\.\\d{3}:\\d+:FATAL:entrypoints\\.cc"
                          "\\(\\d+\\)\\] Check failed: offered >= 336u\\.");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(child.output, match, line)) << child.output;
    EXPECT_EQ(match[1].str(), std::to_string(child.process_id));
    EXPECT_EQ(match[2].str(), std::to_string(child.thread_id));
  }
}

// The template keeps the not-reached entry where the table handed out has
// VyroInitialize and VyroShutdown, and the same forwarders everywhere else.
TEST(EntrypointsTest, TheTemplateDiffersFromTheTableOnlyInInitializeAndShutdown) {
  const VyroSystemThunks& table = GetSystemThunks();
  const VyroSystemThunks& template_table = GetSystemThunksTemplate();
  EXPECT_EQ(table.size, kVyroSystemThunksSize);
  EXPECT_EQ(template_table.size, kVyroSystemThunksSize);
  const void* const* slots = reinterpret_cast<const void* const*>(&table.Initialize);
  const void* const* template_slots =
      reinterpret_cast<const void* const*>(&template_table.Initialize);
  for (int slot = 0; slot < 46; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_NE(slots[slot], nullptr);
    if (slot == 0 || slot == 43) {
      EXPECT_NE(slots[slot], template_slots[slot]);
    } else {
      EXPECT_EQ(slots[slot], template_slots[slot]);
    }
  }
}

}  // namespace
}  // namespace vyro::core
