/*
 * Checks the capture switch, the limits at both ends of the stack and the separation between
 * threads. Most cases run on a fresh std::thread, because a thread's record outlives a single test
 * and a new thread is sure to start with one entry.
 */
#include "base/profiler/task_context_stack.h"

#include <string>
#include <thread>

#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class TaskContextStackTest : public testing::Test {
 protected:
  void SetUp() override { TaskContextStack::SetCaptureEnabled(true); }
  // Turned off again so that tests without this fixture find the switch in its starting state.
  void TearDown() override { TaskContextStack::SetCaptureEnabled(false); }
};

TEST(TaskContextStackCaptureTest, WithCaptureOffNoThreadHasAStack) {
  EXPECT_FALSE(TaskContextStack::IsCaptureEnabled());
  EXPECT_EQ(TaskContextStack::ForCurrentThread(), nullptr);
  std::thread([] { EXPECT_EQ(TaskContextStack::ForCurrentThread(), nullptr); }).join();
}

TEST_F(TaskContextStackTest, StartsUntrackedAndNeverPopsTheFirstEntry) {
  std::thread([] {
    TaskContextStack* stack = TaskContextStack::ForCurrentThread();
    ASSERT_TRUE(stack);
    EXPECT_EQ(TaskContextStack::ForCurrentThread(), stack);
    ASSERT_EQ(stack->size(), 1u);
    EXPECT_STREQ(stack->top(), "UntrackedTask");
    stack->Push("A");
    stack->Push("B");
    EXPECT_STREQ(stack->top(), "B");
    stack->Pop("B");
    stack->Pop("A");
    // One pop more than there were pushes: the count is already 1 and stays there.
    stack->Pop("extra");
    EXPECT_EQ(stack->size(), 1u);
    EXPECT_STREQ(stack->top(), "UntrackedTask");
    stack->SetThreadName("Worker");
    stack->SetThreadName(nullptr);
    EXPECT_STREQ(stack->thread_name(), "Worker");
  }).join();
}

TEST_F(TaskContextStackTest, EachThreadHasItsOwn) {
  TaskContextStack* mine = TaskContextStack::ForCurrentThread();
  mine->Push("Main");
  TaskContextStack* other = nullptr;
  size_t other_size = 0;
  std::thread([&] {
    other = TaskContextStack::ForCurrentThread();
    // Read inside the thread, since its record is freed when the thread ends; afterwards only the
    // pointer value is compared.
    other_size = other->size();
  }).join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(other_size, 1u);
  EXPECT_STREQ(mine->top(), "Main");
  // The record of the main thread stays for later tests, so the name is taken off again.
  mine->Pop("Main");
}

TEST_F(TaskContextStackTest, ASeventeenthNameIsReportedAndIgnored) {
  std::thread([] {
    TaskContextStack* stack = TaskContextStack::ForCurrentThread();
    // The count starts at 1, so these 14 pushes bring it to 15 and "Last" fills the sixteenth
    // place.
    for (int i = 2; i < 16; ++i) stack->Push("Filler");
    stack->Push("Last");
    EXPECT_EQ(stack->size(), 16u);
    std::string output;
    {
      test::ScopedStderrCapture capture;
      stack->Push("Overflow");
      output = capture.Text();
    }
    EXPECT_NE(output.find("Check failed: false. "), std::string::npos) << output;
    EXPECT_EQ(stack->size(), 16u);
    EXPECT_STREQ(stack->top(), "Last");
  }).join();
}

}  // namespace
}  // namespace base
