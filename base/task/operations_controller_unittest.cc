/*
 * Drives the controller through its state changes and checks the count after each one. The first
 * tests run on a single thread, where every count is exact. The last two add threads: one uses
 * events to hold an operation open across a shutdown, the other lets begins and a shutdown collide
 * freely and checks only what must hold in any interleaving.
 */
#include "base/task/operations_controller.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Manual reset keeps an event signaled, so one Signal releases every thread that waits on it,
// including one that arrives late.
WaitableEvent ManualEvent() {
  return WaitableEvent(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
}

TEST(OperationsControllerTest, RefusedAttemptsBeforeAcceptingAreUnwound) {
  OperationsController controller;
  EXPECT_FALSE(controller.TryBeginOperation());
  EXPECT_FALSE(controller.TryBeginOperation());
  // A refused attempt leaves its add in the word while the state is rejecting, so two failed calls
  // read as 2.
  EXPECT_EQ(controller.count_for_testing(), 2u);
  EXPECT_FALSE(controller.is_accepting_for_testing());

  EXPECT_TRUE(controller.StartAcceptingOperations());
  EXPECT_EQ(controller.count_for_testing(), 0u);
  EXPECT_TRUE(controller.is_accepting_for_testing());
  {
    OperationToken token = controller.TryBeginOperation();
    EXPECT_TRUE(token);
    OperationToken moved = std::move(token);
    // The source must be empty after the move, or both destructors would subtract and take the
    // count of 1 below zero.
    EXPECT_FALSE(token);  // NOLINT: moved from
    EXPECT_EQ(controller.count_for_testing(), 1u);
  }
  EXPECT_EQ(controller.count_for_testing(), 0u);
  controller.ShutdownAndWaitForZeroOperations();
}

TEST(OperationsControllerTest, StartWithoutRefusalsReportsNone) {
  OperationsController controller;
  // Nothing was attempted before the start, so 0 is subtracted and the answer is false.
  EXPECT_FALSE(controller.StartAcceptingOperations());
  controller.ShutdownAndWaitForZeroOperations();
}

TEST(OperationsControllerTest, ShutdownWithNothingRunningReturnsAndRefusesLaterOperations) {
  OperationsController controller;
  controller.StartAcceptingOperations();
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_TRUE(controller.is_shutting_down_for_testing());
  EXPECT_FALSE(controller.TryBeginOperation());
  // The refused attempt added 1 and took it back before returning, unlike a refusal in the
  // rejecting state.
  EXPECT_EQ(controller.count_for_testing(), 0u);
  controller.ShutdownAndWaitForZeroOperations();  // a second call does nothing
  EXPECT_EQ(controller.count_for_testing(), 0u);
}

TEST(OperationsControllerTest, ShutdownOfANeverAcceptingController) {
  OperationsController controller;
  EXPECT_FALSE(controller.TryBeginOperation());
  // The count of 1 here is a refusal, which no token will ever end, so the shutdown subtracts it
  // itself instead of waiting.
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_EQ(controller.count_for_testing(), 0u);
  EXPECT_FALSE(controller.TryBeginOperation());
  EXPECT_EQ(controller.count_for_testing(), 0u);
  // Accepting after shutdown changes nothing.
  controller.StartAcceptingOperations();
  EXPECT_FALSE(controller.TryBeginOperation());
}

TEST(OperationsControllerTest, RefusalsNeverReachTheStateBits) {
  // More refused attempts than 30 bits count: the state stays rejecting.
  OperationsController controller;
  // One bulk add stands for 2147483653 refusals; the real attempt after it makes 2147483654, the
  // count expected below.
  controller.AddRefusedAttemptsForTesting((uint64_t{1} << 31) + 5);
  EXPECT_FALSE(controller.TryBeginOperation());
  EXPECT_FALSE(controller.is_accepting_for_testing());
  EXPECT_FALSE(controller.is_shutting_down_for_testing());
  EXPECT_EQ(controller.count_for_testing(), (uint64_t{1} << 31) + 6);
  EXPECT_TRUE(controller.StartAcceptingOperations());
  EXPECT_EQ(controller.count_for_testing(), 0u);
  // The temporary token ends its operation within this statement, so it does not outlive the
  // controller.
  EXPECT_TRUE(controller.TryBeginOperation());
}

// The shutdown returns only after an operation running on another thread
// has ended: the operation is held until the shutdown has begun.
TEST(OperationsControllerTest, ShutdownWaitsForAnOperationOnAnotherThread) {
  OperationsController controller;
  controller.StartAcceptingOperations();
  WaitableEvent holding = ManualEvent();
  WaitableEvent release = ManualEvent();
  std::atomic<bool> operation_ended{false};
  std::atomic<bool> shutdown_saw_end{false};

  std::thread operation([&] {
    OperationToken token = controller.TryBeginOperation();
    ASSERT_TRUE(token);
    holding.Signal();
    release.Wait();
    // Set while the token is still alive. The token's destructor runs after this store, so a
    // shutdown that has waited for it must read true.
    operation_ended = true;
  });
  // Without this wait the shutdown could come first and the operation would be refused.
  holding.Wait();
  std::thread shutdown([&] {
    controller.ShutdownAndWaitForZeroOperations();
    // Sampled as soon as the shutdown returns. Reading operation_ended after both joins would
    // prove nothing, because the operation has ended by then in any case.
    shutdown_saw_end = operation_ended.load();
  });
  // The operation is let go only once the shutdown has started waiting for
  // it.
  while (!controller.is_shutting_down_for_testing()) std::this_thread::yield();
  // The held operation still counts 1 here; this attempt raises it to 2, is refused and puts it
  // back to 1.
  EXPECT_FALSE(controller.TryBeginOperation());
  release.Signal();
  operation.join();
  shutdown.join();
  EXPECT_TRUE(shutdown_saw_end);
  EXPECT_EQ(controller.count_for_testing(), 0u);
}

// A begin racing with shutdown is either admitted, and then waited for, or
// refused; no operation is ever admitted once the shutdown has returned.
TEST(OperationsControllerTest, BeginShutdownRaceNeverAdmitsAfterShutdown) {
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    OperationsController controller;
    controller.StartAcceptingOperations();
    std::atomic<bool> shutdown_done{false};
    std::atomic<int> admitted_after_shutdown{0};
    std::atomic<int> admitted{0};
    WaitableEvent go = ManualEvent();

    std::vector<std::thread> posters;
    for (int i = 0; i < 3; ++i) {
      posters.emplace_back([&] {
        go.Wait();
        for (;;) {
          // The token lives for one pass of the loop, so a poster holds at most one operation at a
          // time.
          OperationToken token = controller.TryBeginOperation();
          if (!token) break;
          ++admitted;
          // Checked while the token is held. The flag is set only after the shutdown returned, and
          // the shutdown cannot return while an admitted token counts, so true here means a late
          // admission.
          if (shutdown_done.load()) ++admitted_after_shutdown;
        }
        // Once refused, always refused.
        EXPECT_FALSE(controller.TryBeginOperation());
      });
    }
    std::thread shutdown([&] {
      go.Wait();
      controller.ShutdownAndWaitForZeroOperations();
      shutdown_done = true;
    });
    go.Signal();
    for (std::thread& poster : posters) poster.join();
    shutdown.join();
    // Every thread is joined before these asserts, because a failing ASSERT returns from the test
    // and destroying a joinable std::thread terminates the process.
    ASSERT_EQ(admitted_after_shutdown.load(), 0) << "round " << round;
    ASSERT_EQ(controller.count_for_testing(), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace base
