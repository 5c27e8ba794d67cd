/*
 * Checks the crash places from outside, since each one ends its process. Every table row starts
 * the fixture program with arguments that pick one place, then compares the child's exit code and
 * its whole output with the expected text. A missing, extra or reordered record therefore fails
 * the row.
 */
#include "base/allocator/oom.h"

#include <windows.h>

#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// Drops the carriage returns of Windows line ends, so the expected texts can use a bare newline.
std::string WithoutCarriageReturns(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

// Each crash place keeps its records and markers in order (seen through
// the fixture's observer, as a dump would see them on the stack), then ends
// the process its way. A '.' stands for a NUL in a key.
TEST(OutOfMemoryTest, CrashPlacesKeepTheirRecordsAndEndTheProcess) {
  const DWORD kOutOfMemory = kAllocatorOutOfMemoryExceptionCode;
  // The trap instruction raises this exception on x86, and an unhandled exception's code becomes
  // the exit code of the process.
  const DWORD kTrap = static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION);
  struct Case {
    const wchar_t* arguments;
    DWORD exit_code;
    const char* records;
  };
  // Keys are shown at eight characters: "alloc" is followed by a NUL and two spaces, while
  // "slotsize" fills all eight and has no NUL.
  const Case cases[] = {
      {L"report mapping", kOutOfMemory,
       "marker 52\n"
       "record [va_size.]=6291456\n"
       "record [alloc.  ]=1000\n"
       "record [commit. ]=4096\n"
       "record [size.   ]=2097152\n"},
      {L"report commit", kOutOfMemory,
       "marker 60\n"
       "record [va_size.]=6291456\n"
       "record [alloc.  ]=1000\n"
       "record [commit. ]=4096\n"
       "record [size.   ]=48\n"},
      {L"report oom", kOutOfMemory,
       "record [va_size.]=6291456\n"
       "record [alloc.  ]=1000\n"
       "record [commit. ]=4096\n"
       "record [size.   ]=100\n"},
      {L"report too-large", kOutOfMemory, "marker 18\n"},
      {L"report free-list", kTrap, "record [slotsize]=320\n"},
      {L"report refcount", kTrap, "record [refcount]=4\nmarker 455\n"},
      {L"pool-failure 8", kTrap, "marker 58\nrecord [error.  ]=8\nmarker 47\n"},
      {L"pool-failure 1455", kTrap, "marker 58\nrecord [error.  ]=1455\nmarker 52\n"},
      {L"pool-failure 635", kTrap, "marker 58\nrecord [error.  ]=635\nmarker 52\n"},
      {L"pool-failure 87", kTrap, "marker 58\nrecord [error.  ]=87\n"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same checks.
    SCOPED_TRACE(testing::Message() << c.records);
    const test::ChildResult result = test::RunFixture(L"allocator_fixture", c.arguments);
    // Leaves the test at once, because without a child there is no exit code or output to compare.
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(WithoutCarriageReturns(result.output), c.records);
  }
}

// Can run in the test's own process because the call returns.
TEST(OutOfMemoryTest, WithoutAHookRunningItReturns) { RunAllocatorOutOfMemoryHook(12345); }

}  // namespace
}  // namespace base::allocator
