/*
 * Checks the token generators, token equality and the per-thread task state through the public
 * calls. Tests that depend on a thread's initial state run on a new std::thread, and the test of
 * the first generated values runs in a child process, since both kinds of state would otherwise
 * carry over from earlier tests. The other tests compare tokens with one another instead of
 * expecting fixed generated values. Each thread is joined at once, so locals captured by reference
 * outlive it and are read only after it has ended.
 */
#include "base/task/sequence_token.h"

#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

// The && chain fixes the order of the calls, so the sequence tokens must come out as 0 and then 1.
// The task token is 0 again because it has its own generator. Any mismatch turns into exit status
// 1, which fails the parent's expectation.
TEST(SequenceTokenTest, FirstTokensOfAProcessStartAtZero) {
  // The child runs in a fresh process, where nothing has made a token yet.
  EXPECT_EXIT(
      {
        const bool ok = SequenceToken::Create().ToInternalValue() == 0 &&
                        SequenceToken::Create().ToInternalValue() == 1 &&
                        TaskToken::Create().ToInternalValue() == 0;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SequenceTokenTest, EqualityNeedsAValidLeftToken) {
  const SequenceToken a = SequenceToken::Create();
  const SequenceToken b = SequenceToken::Create();
  EXPECT_TRUE(a.IsValid());
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a == b);
  // Holds only while no other thread creates a sequence token between the two Create calls.
  EXPECT_EQ(b.ToInternalValue(), a.ToInternalValue() + 1);
  EXPECT_FALSE(SequenceToken() == SequenceToken());
  EXPECT_FALSE(SequenceToken().IsValid());
  EXPECT_FALSE(TaskToken() == TaskToken());
  // A recorded -1 comes back as the invalid token, not as a distinct value.
  EXPECT_FALSE(SequenceToken() == SequenceToken::FromInternalValue(-1));
}

TEST(SequenceTokenTest, EachThreadKeepsTheTokenItWasGiven) {
  const SequenceToken here = SequenceToken::GetForCurrentThread();
  EXPECT_TRUE(here.IsValid());
  EXPECT_TRUE(here == SequenceToken::GetForCurrentThread());

  SequenceToken first;
  SequenceToken second;
  // The new thread has no token, so the first call must make one and the second must find it kept.
  std::thread([&] {
    first = SequenceToken::GetForCurrentThread();
    second = SequenceToken::GetForCurrentThread();
  }).join();
  EXPECT_TRUE(first.IsValid());
  EXPECT_TRUE(first == second);
  EXPECT_FALSE(first == here);
  // Making a token on the other thread must leave this thread's token alone.
  EXPECT_TRUE(here == SequenceToken::GetForCurrentThread());
}

TEST(SequenceTokenTest, ThreadStartsOutsideAnyTask) {
  std::thread([] {
    EXPECT_FALSE(TaskToken::GetForCurrentThread().IsValid());
    EXPECT_TRUE(CurrentTaskIsThreadBound());
    EXPECT_FALSE(CurrentTaskIsRunningSynchronously());
  }).join();
}

TEST(TaskScopeTest, NestedScopesSetAndRestoreAllFour) {
  std::thread([] {
    const SequenceToken outer_sequence = SequenceToken::Create();
    const SequenceToken inner_sequence = SequenceToken::Create();
    SequenceToken own;
    {
      internal::TaskScope outer(outer_sequence, /*is_thread_bound=*/false,
                                /*is_running_synchronously=*/true);
      // The thread had no token: entering made its own one first.
      const TaskToken outer_task = TaskToken::GetForCurrentThread();
      EXPECT_TRUE(outer_task.IsValid());
      EXPECT_TRUE(SequenceToken::GetForCurrentThread() == outer_sequence);
      EXPECT_FALSE(CurrentTaskIsThreadBound());
      EXPECT_TRUE(CurrentTaskIsRunningSynchronously());
      {
        // Both flags are the reverse of the outer scope's, so a flag that is not set here or not
        // restored later shows up.
        internal::TaskScope inner(inner_sequence, /*is_thread_bound=*/true,
                                  /*is_running_synchronously=*/false);
        EXPECT_TRUE(SequenceToken::GetForCurrentThread() == inner_sequence);
        // This alone would also pass for an invalid token, as == needs a valid left side; the next
        // check rules that out.
        EXPECT_FALSE(TaskToken::GetForCurrentThread() == outer_task);
        EXPECT_TRUE(TaskToken::GetForCurrentThread().IsValid());
        EXPECT_TRUE(CurrentTaskIsThreadBound());
        EXPECT_FALSE(CurrentTaskIsRunningSynchronously());
      }
      EXPECT_TRUE(SequenceToken::GetForCurrentThread() == outer_sequence);
      EXPECT_TRUE(TaskToken::GetForCurrentThread() == outer_task);
      EXPECT_FALSE(CurrentTaskIsThreadBound());
      EXPECT_TRUE(CurrentTaskIsRunningSynchronously());
    }
    own = SequenceToken::GetForCurrentThread();
    EXPECT_TRUE(own.IsValid());
    EXPECT_FALSE(own == outer_sequence);
    EXPECT_FALSE(own == inner_sequence);
    EXPECT_FALSE(TaskToken::GetForCurrentThread().IsValid());
    EXPECT_TRUE(CurrentTaskIsThreadBound());
    EXPECT_FALSE(CurrentTaskIsRunningSynchronously());

    // A thread that had a token gets exactly that one back.
    {
      internal::TaskScope scope(outer_sequence, false, false);
    }
    EXPECT_TRUE(SequenceToken::GetForCurrentThread() == own);
  }).join();
}

}  // namespace
}  // namespace base
