#include "brevand/stub_main.h"

#include "brevand/test/product_registry.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

// A module whose file name cannot be obtained: the run must not report
// success, and nothing is made.
TEST(StubMainTest, UnknownProgramPathIsAFailure) {
  test::TestRegistryRoots roots;
  HMODULE unknown = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x7ff00000));
  wchar_t path[MAX_PATH];
  ASSERT_EQ(GetModuleFileNameW(unknown, path, MAX_PATH), 0u);
  const StepResult result = StubMain(unknown);
  EXPECT_EQ(result.exit_code, kExitPathTooLong);
}

}  // namespace
}  // namespace brevand
