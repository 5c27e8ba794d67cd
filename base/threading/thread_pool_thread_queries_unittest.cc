/*
 * Checks that a task priority stays with the thread that set it and that the background pool is
 * allowed with or without its switch. The first test compares two threads of this process. The
 * second starts a child per command line, since the answer is computed once per process.
 */
#include "base/threading/thread_pool_thread_queries.h"

#include <windows.h>

#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadPoolThreadQueriesTest, TheTaskPriorityBelongsToTheThreadThatSetIt) {
  // The destructor also runs when an ASSERT leaves the test early, so the priority 2 never reaches
  // a later test on this thread.
  struct ResetsPriority {
    ~ResetsPriority() { internal::SetCurrentThreadTaskPriority(kBestEffortTaskPriority); }
  } reset_at_end;
  internal::SetCurrentThreadTaskPriority(2);
  // Starts at a value other than the expected 0, so a thread that wrote nothing would fail the
  // check.
  uint8_t other_thread_priority = 0xFF;
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* out) -> DWORD {
        *static_cast<uint8_t*>(out) = GetCurrentThreadTaskPriority();
        internal::SetCurrentThreadTaskPriority(1);
        return 0;
      },
      &other_thread_priority, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  EXPECT_EQ(other_thread_priority, 0);
  EXPECT_EQ(GetCurrentThreadTaskPriority(), 2);
}

TEST(ThreadPoolThreadQueriesTest, BackgroundPoolIsAllowedWithOrWithoutTheSwitch) {
  struct Case {
    const wchar_t* arguments;
    const char* expected;
  };
  const Case cases[] = {
      {L"--enable-background-thread-pool", "allowed=1 has-switch=1\r\n"},
      {L"--other-switch plain", "allowed=1 has-switch=0\r\n"},
      {L"no-command-line --enable-background-thread-pool", "allowed=1 has-switch=0\r\n"},
  };
  for (const Case& c : cases) {
    const test::ChildResult result =
        test::RunFixture(L"background_thread_pool_fixture", c.arguments);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.output, c.expected);
  }
}

}  // namespace
}  // namespace base
