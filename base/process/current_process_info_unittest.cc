/*
 * Checks the default type, the folding table at the edges of its ranges, and the stop on values
 * outside it. The tests share the one process-wide record, so each has to leave the type at zero
 * for the others.
 */
#include "base/process/current_process_info.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CurrentProcessInfoTest, TheLibraryLeavesTheTypeAtZero) {
  EXPECT_EQ(&CurrentProcessInfo::GetInstance(), &CurrentProcessInfo::GetInstance());
  EXPECT_EQ(CurrentProcessInfo::GetInstance().process_type(), 0);
  EXPECT_EQ(CurrentProcessInfo::GetInstance().GetShortProcessType(), 0);
}

TEST(CurrentProcessInfoTest, ProcessTypesFoldIntoShortTypes) {
  struct Case {
    int32_t type;
    int32_t short_type;
  };
  const Case kCases[] = {
      {0, 0},   {1, 1},   {9, 9},   {10, 11}, {11, 10}, {12, 11},
      {25, 11}, {39, 11}, {40, 12}, {41, 11},
  };
  CurrentProcessInfo& info = CurrentProcessInfo::GetInstance();
  for (const Case& test_case : kCases) {
    info.SetProcessType(test_case.type);
    EXPECT_EQ(info.GetShortProcessType(), test_case.short_type) << test_case.type;
  }
  // The record outlives this test, and the default-value test would fail if it ran later with 41
  // still set.
  info.SetProcessType(0);
}

TEST(CurrentProcessInfoTest, TypesOutsideTheTableStopTheProcess) {
  CurrentProcessInfo& info = CurrentProcessInfo::GetInstance();
  // The statement runs in a child process, so the 42 never reaches this process's record.
  EXPECT_DEATH(
      {
        info.SetProcessType(42);
        info.GetShortProcessType();
      },
      "Check failed");
  EXPECT_DEATH(
      {
        info.SetProcessType(-1);
        info.GetShortProcessType();
      },
      "Check failed");
}

}  // namespace
}  // namespace base
