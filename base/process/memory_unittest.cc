/*
 * Judges the out-of-memory exit from outside, through the result of a fixture run, because the
 * exception ends the process that raises it.
 */
#include "base/process/memory.h"

#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(OutOfMemoryTest, EndsTheProcessWithTheOutOfMemoryException) {
  const test::ChildResult result = test::RunFixture(L"out_of_memory_fixture", L"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, kOutOfMemoryExceptionCode);
  // Compared with the literal as well, so changing the constant alone still fails here.
  EXPECT_EQ(result.exit_code, 0xE0000008u);
  // Non-continuable (flag 1), one argument: the size.
  EXPECT_NE(result.output.find("exception 0xE0000008 flags 1 arguments 1 first 12345"),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace base
