#include "vyro/core/ipc_support.h"

#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace vyro::core {
namespace {

// A process whose system refuses to start threads: initialisation answers 8
// and undoes itself, and succeeds later once threads start.
TEST(IpcSupportTest, ARefusedIOThreadFailsTheInitialisationAndLeavesNothingBehind) {
  const base::test::ChildResult child = base::test::RunFixture(L"io_thread_refused_fixture", L"");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_NE(child.output.find("The IO thread could not be started"), std::string::npos)
      << child.output;
}

}  // namespace
}  // namespace vyro::core
