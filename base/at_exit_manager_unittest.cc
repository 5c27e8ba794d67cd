/*
 * Exercises the stack of at-exit managers through its static interface, with tasks that append
 * letters to a string so that the final string shows which ran and in what order. The top-manager
 * pointer is shared by the whole process, so each test has to leave it null for the ones after it.
 * The log and the counters are declared before the managers, because callbacks still write to them
 * while a manager is being destroyed. Two tests take the top away with ReplaceTopForTesting to
 * reach the paths used when no manager exists.
 */
#include "base/at_exit_manager.h"

#include <memory>
#include <string>

#include "base/functional/bind.h"
#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Searched for in captured stderr; the tests that use it rely on the report not ending the
// process.
constexpr char kNotReachedLine[] =
    "Check failed: false. NOTREACHED log messages are omitted in official builds. Sorry!";

void AppendA(void* log) { *static_cast<std::string*>(log) += 'A'; }
void AppendC(void* log) { *static_cast<std::string*>(log) += 'C'; }

// A bound value that counts its destruction, so a test sees whether a
// callback that never ran was destroyed.
struct DestructionCounter {
  explicit DestructionCounter(int* destroyed) : destroyed(destroyed) {}
  // Clears the source, so however often the bound value is moved on its way through the closure
  // and the stack, only the last holder counts.
  DestructionCounter(DestructionCounter&& other) noexcept : destroyed(other.destroyed) {
    other.destroyed = nullptr;
  }
  ~DestructionCounter() {
    if (destroyed) ++*destroyed;
  }
  int* destroyed;
};

OnceClosure AppendTask(std::string* log, char c) {
  return BindOnce([](std::string* log, char c) { *log += c; }, log, c);
}

TEST(AtExitManagerTest, CallbacksRunNewestFirst) {
  std::string log;
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&AppendA, &log);
    AtExitManager::RegisterTask(AppendTask(&log, 'B'));
    AtExitManager::RegisterCallback(&AppendC, &log);
    for (int i = 0; i < 5; ++i) AtExitManager::RegisterTask(AppendTask(&log, '0' + i));
    EXPECT_EQ(AtExitManager::CallbackCountForTesting(), 8u);
    EXPECT_EQ(log, "");
  }
  // Pushed as A, B, C, 0 to 4 and popped from the back, so both ways of registering share one
  // order.
  EXPECT_EQ(log, "43210CBA");
  EXPECT_EQ(AtExitManager::CallbackCountForTesting(), 0u);  // No manager left.
}

TEST(AtExitManagerTest, ExistsWhileAManagerIsOnTop) {
  EXPECT_FALSE(AtExitManager::Exists());
  {
    AtExitManager outer;
    EXPECT_TRUE(AtExitManager::Exists());
    {
      AtExitManager inner;
      EXPECT_TRUE(AtExitManager::Exists());
    }
    EXPECT_TRUE(AtExitManager::Exists());
  }
  EXPECT_FALSE(AtExitManager::Exists());
}

TEST(AtExitManagerTest, CallbackRegisteredWhileCallbacksRunWaitsForTheNextPass) {
  std::string log;
  int destroyed = 0;
  {
    AtExitManager manager;
    AtExitManager::RegisterTask(BindOnce(
        [](std::string* log, int* destroyed) {
          *log += 'A';
          // The running pass has already swapped the stack out, so this task lands in the
          // manager's emptied stack and not in the batch being run.
          AtExitManager::RegisterTask(BindOnce(
              [](std::string* log, DestructionCounter) { *log += 'B'; }, log,
              DestructionCounter(destroyed)));
        },
        &log, &destroyed));
    AtExitManager::RunCallbacksNow();
    EXPECT_EQ(log, "A");
    EXPECT_EQ(AtExitManager::CallbackCountForTesting(), 1u);
    AtExitManager::RunCallbacksNow();
    EXPECT_EQ(log, "AB");
    EXPECT_EQ(destroyed, 1);

    // The same again, through the manager's destruction: the late callback
    // is destroyed without running.
    AtExitManager::RegisterTask(BindOnce(
        [](std::string* log, int* destroyed) {
          *log += 'C';
          // The destructor makes a single pass, so this task is still in the stack when the
          // members are destroyed: the count goes from 1 to 2 and no D is logged.
          AtExitManager::RegisterTask(BindOnce(
              [](std::string* log, DestructionCounter) { *log += 'D'; }, log,
              DestructionCounter(destroyed)));
        },
        &log, &destroyed));
  }
  EXPECT_EQ(log, "ABC");
  EXPECT_EQ(destroyed, 2);
}

TEST(AtExitManagerTest, NestedManagersCollectForTheTopAndRestoreThePreviousOne) {
  std::string log;
  {
    AtExitManager outer;
    AtExitManager::RegisterTask(AppendTask(&log, 'o'));
    {
      AtExitManager inner;
      // The outer manager's task stays in its own stack, out of reach of the inner one's pass.
      EXPECT_EQ(AtExitManager::CallbackCountForTesting(), 0u);
      AtExitManager::RegisterTask(AppendTask(&log, 'i'));
    }
    EXPECT_EQ(log, "i");
    AtExitManager::RegisterTask(AppendTask(&log, 'p'));
    EXPECT_EQ(AtExitManager::CallbackCountForTesting(), 2u);
  }
  EXPECT_EQ(log, "ipo");
}

TEST(AtExitManagerTest, UseWithoutAManagerIsReportedAndRunsNothing) {
  // Also proves that no earlier test left a manager behind, which would accept the task below.
  ASSERT_EQ(AtExitManager::ReplaceTopForTesting(nullptr), nullptr);
  std::string log;
  int destroyed = 0;
  std::string output;
  {
    test::ScopedStderrCapture capture;
    AtExitManager::RegisterTask(BindOnce([](std::string* log, DestructionCounter) { *log += 'X'; },
                                         &log, DestructionCounter(&destroyed)));
    EXPECT_EQ(destroyed, 1);  // Destroyed unrun at once.
    AtExitManager::RunCallbacksNow();
    output = capture.Text();
  }
  EXPECT_EQ(log, "");
  size_t reports = 0;
  // Counts the reports: one from RegisterTask and one from RunCallbacksNow.
  for (size_t at = output.find(kNotReachedLine); at != std::string::npos;
       at = output.find(kNotReachedLine, at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u) << output;
}

TEST(AtExitManagerTest, DestroyingAManagerWhenNoneIsOnTopIsReported) {
  std::string log;
  int destroyed = 0;
  std::string output;
  auto manager = std::make_unique<AtExitManager>();
  AtExitManager::RegisterTask(BindOnce([](std::string* log, DestructionCounter) { *log += 'X'; },
                                       &log, DestructionCounter(&destroyed)));
  // Detaches the live manager, so its destructor finds a null top, reports, skips the callbacks
  // and leaves the top null.
  ASSERT_EQ(AtExitManager::ReplaceTopForTesting(nullptr), manager.get());
  {
    test::ScopedStderrCapture capture;
    manager.reset();
    output = capture.Text();
  }
  EXPECT_NE(output.find(kNotReachedLine), std::string::npos) << output;
  // Its callbacks are destroyed without running.
  EXPECT_EQ(log, "");
  EXPECT_EQ(destroyed, 1);
}

// The check comes before the callbacks and the change of top; the death test's statement runs in a
// child process, so this process's top is untouched.
TEST(AtExitManagerDeathTest, DestroyingAManagerThatIsNotTheTopStopsTheProcess) {
  EXPECT_DEATH(
      {
        auto outer = std::make_unique<AtExitManager>();
        AtExitManager inner;
        outer.reset();
      },
      "Check failed: top == this\\. an at-exit manager destroyed while another is on top");
}

}  // namespace
}  // namespace base
