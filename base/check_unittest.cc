#include "base/check.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CheckTest, PassingCheckDoesNothing) {
  int evaluated = 0;
  CHECK(++evaluated == 1) << "never built";
  EXPECT_EQ(evaluated, 1);
}

TEST(CheckDeathTest, FailedCheckStopsWithItsText) {
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "extra", "Check failed: 1 \\+ 1 == 3\\. extra");
}

}  // namespace
}  // namespace base
