/*
 * Checks that posts and the last release reach a concrete runner, and that the scopes installing a
 * thread's current default runner nest, end and fail by their rules. A single-thread scope sets
 * both the single-thread and the sequenced default, while a sequenced scope sets its own kind
 * alone. A strict scope may start only where no runner is current, a lenient one may cover a live
 * one, and scopes must end in the reverse order of their start. Breaking a rule stops the process,
 * so those cases are death tests, whose statement runs in a child process.
 */
#include "base/task/task_runner.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/test/stub_task_runner.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Records what reaches it; counts its destruction through DestroySelf.
class RecordingTaskRunner : public test::StubTaskRunner<SingleThreadTaskRunner> {
 public:
  using StubTaskRunner::StubTaskRunner;

  // `posts` and `tasks` grow together, so one index names the same post in both. The closures are
  // stored and not run.
  bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                       TimeSpan delay) override {
    posts.push_back({from_here, delay});
    tasks.push_back(std::move(task));
    return accept;
  }

  struct Post {
    SourceLocation from_here;
    TimeSpan delay;
  };
  std::vector<Post> posts;
  std::vector<OnceClosure> tasks;
  bool accept = true;

 private:
  // Private, so a runner cannot live on the stack or be deleted directly by a test; it goes
  // through its reference count.
  ~RecordingTaskRunner() override = default;
};

void Nothing() {}

TEST(TaskRunnerTest, PostTaskIsADelayedPostWithNoDelay) {
  RefPtr<RecordingTaskRunner> runner = MakeRefCounted<RecordingTaskRunner>();
  const SourceLocation here = FROM_HERE;
  EXPECT_TRUE(runner->PostTask(here, BindOnce(&Nothing)));
  runner->accept = false;
  EXPECT_FALSE(runner->PostTask(here, BindOnce(&Nothing)));
  // Two records, because a refused post is recorded too.
  ASSERT_EQ(runner->posts.size(), 2u);
  EXPECT_EQ(runner->posts[0].from_here, here);
  EXPECT_TRUE(runner->posts[0].delay.is_zero());
}

TEST(TaskRunnerTest, LastReleaseOnAnyThreadGoesThroughDestroySelf) {
  int destroyed = 0;
  RefPtr<TaskRunner> runner = MakeRefCounted<RecordingTaskRunner>(&destroyed);
  RefPtr<TaskRunner> copy = runner;
  runner.reset();
  EXPECT_EQ(destroyed, 0);
  // The lambda is mutable so that it can reset the captured reference, which is the last one.
  // join() has to come before `destroyed` is read, as the other thread writes that plain int.
  std::thread([moved = std::move(copy)]() mutable { moved.reset(); }).join();
  EXPECT_EQ(destroyed, 1);
  DestroyTaskRunner(nullptr);  // nothing
}

class CurrentDefaultTest : public testing::Test {
 protected:
  RefPtr<RecordingTaskRunner> first_ = MakeRefCounted<RecordingTaskRunner>();
  RefPtr<RecordingTaskRunner> second_ = MakeRefCounted<RecordingTaskRunner>();
};

TEST_F(CurrentDefaultTest, SingleThreadScopeIsAlsoTheSequencedDefaultAndScopesNest) {
  {
    SingleThreadTaskRunner::CurrentDefaultScope outer(first_);
    EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault(), first_);
    EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault(), first_);
    {
      // Lenient, since `outer` is live and a strict scope would stop the process here.
      SingleThreadTaskRunner::CurrentDefaultScope inner(second_, kLenientCurrentDefault);
      EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault(), second_);
      EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault(), second_);
      {
        // Covers the sequenced default alone, so the two lookups give different runners until it
        // ends.
        SequencedTaskRunner::CurrentDefaultScope sequenced(first_, kLenientCurrentDefault);
        EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault(), first_);
        EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault(), second_);
      }
      EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault(), second_);
    }
    EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault(), first_);
    EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault(), first_);
  }
  // The scopes held references only while they lived.
  EXPECT_TRUE(first_->HasOneRef());
  EXPECT_TRUE(second_->HasOneRef());
}

TEST_F(CurrentDefaultTest, ChainsArePerThread) {
  SingleThreadTaskRunner::CurrentDefaultScope scope(first_);
  // Declared out here so that the result outlives the thread; it is read only after join().
  RefPtr<RecordingTaskRunner> on_other_thread;
  std::thread([&] {
    // Strict: it would stop the process if this thread saw `scope`.
    SingleThreadTaskRunner::CurrentDefaultScope other(second_);
    on_other_thread = static_cast<RecordingTaskRunner*>(
        SingleThreadTaskRunner::GetCurrentDefault().get());
  }).join();
  EXPECT_EQ(on_other_thread, second_);
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault(), first_);
}

// What a task queue opens around a task it runs on the posting thread: the
// thread's own defaults are hidden, the sequence's runner is the sequenced
// default, and nothing is the single-thread default.
TEST_F(CurrentDefaultTest, SynchronousRunScopesHideTheThreadsDefaults) {
  SingleThreadTaskRunner::CurrentDefaultScope thread_default(first_);
  {
    // The null scope empties both defaults, which is what lets the strict `sequence_default` start
    // while `thread_default` is still live.
    SingleThreadTaskRunner::CurrentDefaultScope hide(nullptr, kLenientCurrentDefault);
    SequencedTaskRunner::CurrentDefaultScope sequence_default(second_);
    EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault(), second_);
    EXPECT_DEATH((void)SingleThreadTaskRunner::GetCurrentDefault(),
                 "the calling thread has no current default task runner");
  }
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault(), first_);
  EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault(), first_);
}

TEST_F(CurrentDefaultTest, LenientNullScopeHidesBothDefaults) {
  SingleThreadTaskRunner::CurrentDefaultScope thread_default(first_);
  SingleThreadTaskRunner::CurrentDefaultScope hide(nullptr, kLenientCurrentDefault);
  // A scope with a null runner counts as having no default, so the lookup stops just as it does on
  // an empty chain.
  EXPECT_DEATH((void)SequencedTaskRunner::GetCurrentDefault(),
               "the calling sequence has no current default task runner");
  // A strict scope may replace a head that holds no runner.
  SingleThreadTaskRunner::CurrentDefaultScope replacement(second_);
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault(), second_);
}

TEST_F(CurrentDefaultTest, StrictScopeOverALiveOneStops) {
  EXPECT_DEATH(
      {
        SingleThreadTaskRunner::CurrentDefaultScope live(first_);
        SingleThreadTaskRunner::CurrentDefaultScope strict(second_);
      },
      "the thread already has a current default task runner");
  // `live` is a single-thread scope but has also set the sequenced default, so a strict sequenced
  // scope is refused as well.
  EXPECT_DEATH(
      {
        SingleThreadTaskRunner::CurrentDefaultScope live(first_);
        SequencedTaskRunner::CurrentDefaultScope strict(second_);
      },
      "the sequence already has a current default task runner");
}

TEST_F(CurrentDefaultTest, EmptyChainStops) {
  EXPECT_DEATH((void)SingleThreadTaskRunner::GetCurrentDefault(),
               "the calling thread has no current default task runner");
  EXPECT_DEATH((void)SequencedTaskRunner::GetCurrentDefault(),
               "the calling sequence has no current default task runner");
}

TEST_F(CurrentDefaultTest, ScopesEndingOutOfOrderStop) {
  // `outer` is on the heap so that it can be deleted while `inner`, started later, is still live.
  EXPECT_DEATH(
      {
        auto* outer = new SequencedTaskRunner::CurrentDefaultScope(first_);
        SequencedTaskRunner::CurrentDefaultScope inner(second_, kLenientCurrentDefault);
        delete outer;
      },
      "current-default scopes ended out of order");
}

}  // namespace
}  // namespace base
