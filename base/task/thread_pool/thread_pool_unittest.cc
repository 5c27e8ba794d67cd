/*
 * Checks what ThreadPool hands to a pool, using a fake that stores posts instead of running them.
 * The tests examine each stored task and sequence, and the first then runs the closures itself.
 * Others cover a refusing delegate, a null pool and the jank check route, first directly with the
 * fake and then through the poster installed in the monitor.
 */
#include "base/task/thread_pool/thread_pool.h"

#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delay_policy.h"
#include "base/task/message_pump.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/threading/scoped_blocking_call_internal.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A pool whose delegate keeps what it is given and answers `accept`.
class RecordingPool : public ThreadPoolInstance, public ThreadPoolTaskRunnerDelegate {
 public:
  ThreadPoolTaskRunnerDelegate* task_runner_delegate() override { return this; }

  bool PostTaskWithSequence(ThreadPoolTask task, RefPtr<ThreadPoolSequence> sequence) override {
    // The post is recorded before the answer is given, so a refused one is kept too and can be
    // counted.
    posts.push_back({std::move(task), std::move(sequence)});
    return accept;
  }

  struct Post {
    ThreadPoolTask task;
    RefPtr<ThreadPoolSequence> sequence;
  };
  std::vector<Post> posts;
  bool accept = true;
};

// Sets `*flag` when the closure holding it goes away.
struct SetsOnDestruction {
  explicit SetsOnDestruction(bool* flag) : flag(flag) {}
  // Binding moves the value into the closure. Clearing the source's pointer keeps the moved-from
  // temporary from setting the flag early, so only the final holder reports its destruction.
  SetsOnDestruction(SetsOnDestruction&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
  ~SetsOnDestruction() {
    if (flag) *flag = true;
  }
  bool* flag;
};

TEST(ThreadPoolTest, PostsEachTaskOnAFreshSequenceQueuedNow) {
  RecordingPool pool;
  // The five bytes all differ, so a lost or swapped one fails the comparison below. The first, 3,
  // is the priority.
  const TaskTraits traits{{3, 200, 1, 2, 255}};
  const SourceLocation here = FROM_HERE;
  int runs = 0;

  // This reading and the one after the posts bracket both queue times, so the test can use the
  // real clock.
  const TickTime before = TickTime::Now();
  EXPECT_TRUE(ThreadPool::PostDelayedTaskWithTraits(
      &pool, here, traits, BindOnce([](int* r) { ++*r; }, &runs), TimeSpan::FromSeconds(2)));
  EXPECT_TRUE(ThreadPool::PostDelayedTaskWithTraits(&pool, here, traits,
                                                    BindOnce([](int* r) { ++*r; }, &runs),
                                                    TimeSpan()));
  const TickTime after = TickTime::Now();
  ASSERT_EQ(pool.posts.size(), 2u);

  const ThreadPoolTask& delayed = pool.posts[0].task;
  EXPECT_EQ(delayed.posted_from, here);
  EXPECT_GE(delayed.queue_time, before);
  EXPECT_LE(delayed.queue_time, after);
  // Measured from the task's own queue time, the two-second delay can be checked exactly rather
  // than within a range.
  EXPECT_EQ(delayed.delayed_run_time, delayed.queue_time + TimeSpan::FromSeconds(2));
  EXPECT_EQ(delayed.leeway, GetDefaultLeeway());
  EXPECT_EQ(delayed.leeway, TimeSpan::FromMilliseconds(16));
  EXPECT_EQ(delayed.delay_policy, DelayPolicy::kFlexibleNoSooner);
  EXPECT_EQ(delayed.sequence_num, 0);
  EXPECT_TRUE(pool.posts[1].task.delayed_run_time.is_null());

  for (const RecordingPool::Post& post : pool.posts) {
    ThreadPoolSequence* sequence = post.sequence.get();
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->traits(), traits);
    EXPECT_EQ(sequence->priority_racy(), 3);
    EXPECT_EQ(sequence->execution_mode(), 0);
    // The task travels beside the sequence, not inside it; adding it is left to the pool.
    EXPECT_TRUE(sequence->IsEmptyForTesting());
    const TaskSourceExecutionEnvironment environment = sequence->GetExecutionEnvironment();
    EXPECT_EQ(environment.sequenced_task_runner.get(), nullptr);
    EXPECT_EQ(environment.single_thread_task_runner.get(), nullptr);
  }
  // Different tokens show that the two posts got separate sequences, although their traits are
  // equal.
  EXPECT_FALSE(pool.posts[0].sequence->token() == pool.posts[1].sequence->token());

  // The pool runs what it took.
  for (RecordingPool::Post& post : pool.posts) std::move(post.task.task).Run();
  EXPECT_EQ(runs, 2);
}

TEST(ThreadPoolTest, TheDelegatesRefusalIsTheResultAndWithoutAPoolNothingIsPosted) {
  RecordingPool pool;
  pool.accept = false;
  EXPECT_FALSE(ThreadPool::PostDelayedTaskWithTraits(&pool, FROM_HERE, TaskTraits{},
                                                     BindOnce([] {}), TimeSpan()));
  // One recorded post shows that the false came from the delegate, not from a post that was
  // skipped.
  EXPECT_EQ(pool.posts.size(), 1u);

  bool destroyed = false;
  EXPECT_FALSE(ThreadPool::PostDelayedTaskWithTraits(
      nullptr, FROM_HERE, TaskTraits{},
      BindOnce([](SetsOnDestruction) {}, SetsOnDestruction(&destroyed)), TimeSpan()));
  // The closure was passed by value, so it is already gone when the call statement ends, and its
  // bound value with it.
  EXPECT_TRUE(destroyed);
}

TEST(ThreadPoolTest, JankWindowChecksGoToThePoolWithTheirTraits) {
  RecordingPool pool;
  const SourceLocation here = FROM_HERE;
  EXPECT_TRUE(internal::PostJankWindowCheck(&pool, here, BindOnce([] {}),
                                            TimeSpan::FromSeconds(60)));
  ASSERT_EQ(pool.posts.size(), 1u);
  // The bytes are written out instead of naming the constant, so a change to the constant fails
  // here.
  EXPECT_EQ(pool.posts[0].sequence->traits(), (TaskTraits{{2, 1, 0, 0, 0}}));
  EXPECT_EQ(pool.posts[0].task.posted_from, here);
  EXPECT_EQ(pool.posts[0].task.delayed_run_time - pool.posts[0].task.queue_time,
            TimeSpan::FromSeconds(60));

  // Through the monitor, with no process pool: a new window asks for its
  // check, which is dropped.
  internal::SetIOJankReportCallback(BindRepeating([](int, int) {}));
  internal::UseThreadPoolForJankWindowChecks();
  // The non-null result shows that the window is still created when the poster finds no pool for
  // its check.
  EXPECT_NE(internal::MonitorNextJankWindowIfNecessary(TickTime::Now()), nullptr);
  // The monitor is reached through free functions, so its state would otherwise carry over into
  // later tests.
  internal::ResetIOJankMonitorForTesting();
}

}  // namespace
}  // namespace base
