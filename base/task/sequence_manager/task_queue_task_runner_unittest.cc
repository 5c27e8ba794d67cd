/*
 * Checks where tasks posted through a queue's runner end up, using the test's own thread, to which
 * the fake sequence manager is bound, and a separate worker thread. Recording builds a closure
 * that writes what it saw into a RunRecord, which the test reads after waiting for the worker or
 * running the manager until idle. The manager's work tracker decides whether RunOrPostTask runs on
 * the worker or posts, so tests set its state before calling the runner. Other tests look into the
 * queue's incoming and work queues to see how a post was stored.
 */
#include "base/task/sequence_manager/task_queue_task_runner.h"

#include <atomic>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/test/fake_sequence_manager.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/test/task_runner_thread.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeSequenceManager;

// What a task saw about where it ran.
struct RunRecord {
  // The fields are atomic because the task may write them on the worker while the test reads them
  // on its own thread.
  std::atomic<bool> ran{false};
  std::atomic<PlatformThreadId> thread{0};
  std::atomic<bool> runs_tasks_in_current_sequence{false};
  // Starts as true because the synchronous case expects false, so a value the task never wrote
  // would fail the check.
  std::atomic<bool> belongs_to_current_thread{true};
  std::atomic<bool> default_is_queue_runner{false};
};

// `check_default`: the task runs synchronously, where the sequence's runner
// is the current default.
OnceClosure Recording(RunRecord* record, RefPtr<SingleThreadTaskRunner> runner,
                      bool check_default = false) {
  // The record is bound as a raw pointer, so it must live until the closure has run, also when the
  // task is posted and runs later.
  return BindOnce(
      [](RunRecord* record, RefPtr<SingleThreadTaskRunner> runner, bool check_default) {
        record->ran = true;
        record->thread = PlatformThread::CurrentId();
        record->runs_tasks_in_current_sequence = runner->RunsTasksInCurrentSequence();
        record->belongs_to_current_thread = runner->BelongsToCurrentThread();
        // With check_default false the current default is not even asked for, and the field stays
        // false.
        record->default_is_queue_runner =
            check_default && SequencedTaskRunner::GetCurrentDefault().get() == runner.get();
      },
      record, std::move(runner), check_default);
}

class TaskQueueTaskRunnerTest : public ::testing::Test {
 protected:
  TaskQueueTaskRunnerTest() : queue_(manager_.CreateTaskQueue()) {
    manager_.set_default_task_runner(queue_->task_runner());
  }

  TaskQueueImpl* queue() { return FakeSequenceManager::Impl(queue_); }
  RefPtr<SingleThreadTaskRunner> runner() { return queue_->task_runner(); }

  // The sequence is idle and its loop allows synchronous runs.
  void AllowSynchronousRuns() {
    // Both steps are needed for a synchronous run: permission, and a sequence known to be idle.
    manager_.work_tracker().SetRunTaskSynchronouslyAllowed(true);
    manager_.work_tracker().OnIdle();
  }

  FakeSequenceManager manager_;
  // Declared after the manager that creates it, so the queue handle is destroyed first.
  TaskQueue::Handle queue_;
  base::test::TaskRunnerThread worker_;
};

TEST_F(TaskQueueTaskRunnerTest, RunOrPostTaskRunsAtOnceOnAnIdleSequence) {
  AllowSynchronousRuns();
  RunRecord record;
  bool result = false;
  // RunAndWait returns after the closure has finished, which lets it hold pointers to the locals
  // of this test.
  worker_.RunAndWait(BindOnce(
      [](RefPtr<SingleThreadTaskRunner> runner, OnceClosure task, bool* result) {
        *result = runner->RunOrPostTask(FROM_HERE, std::move(task));
        // The worker is back to its own sequence.
        EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
      },
      runner(), Recording(&record, runner(), /*check_default=*/true), &result));
  EXPECT_TRUE(result);
  // RunOrPostTask also returns true for a task that was merely posted, so this check is what
  // proves the immediate run.
  ASSERT_TRUE(record.ran);
  EXPECT_EQ(record.thread.load(), worker_.thread_id());
  // It ran as a task of the sequence, though not on its thread.
  EXPECT_TRUE(record.runs_tasks_in_current_sequence);
  EXPECT_FALSE(record.belongs_to_current_thread);
  EXPECT_TRUE(record.default_is_queue_runner);
  // The queue never saw it.
  EXPECT_TRUE(queue_->IsEmpty());
  EXPECT_EQ(manager_.will_queue_task_calls(), 0);
  manager_.work_tracker().SetRunTaskSynchronouslyAllowed(false);
}

TEST_F(TaskQueueTaskRunnerTest, RunOrPostTaskPostsWhenTheSequenceIsNotIdle) {
  // Each case breaks one condition of a synchronous run: permission was never given, work has
  // begun after the idle report, or a post has left a task waiting to be reloaded.
  struct Case {
    const char* name;
    void (*set_up)(WorkTracker& tracker, SingleThreadTaskRunner* runner);
  } cases[] = {
      {"synchronous runs not supported", [](WorkTracker&, SingleThreadTaskRunner*) {}},
      {"the bound thread runs work",
       [](WorkTracker& tracker, SingleThreadTaskRunner*) {
         tracker.SetRunTaskSynchronouslyAllowed(true);
         tracker.OnIdle();
         tracker.OnBeginWork();
       }},
      {"a reload is pending",
       [](WorkTracker& tracker, SingleThreadTaskRunner* runner) {
         tracker.SetRunTaskSynchronouslyAllowed(true);
         tracker.OnIdle();
         runner->PostTask(FROM_HERE, BindOnce([] {}));
       }},
  };
  for (const Case& c : cases) {
    // A manager for each case starts its counters afresh, so the request count below belongs to
    // this case alone.
    FakeSequenceManager manager;
    TaskQueue::Handle handle = manager.CreateTaskQueue();
    RefPtr<SingleThreadTaskRunner> runner = handle->task_runner();
    manager.set_default_task_runner(runner);
    c.set_up(manager.work_tracker(), runner.get());
    // The reload case already has its own task waiting, so its count goes from 1 to 2, while the
    // others go from 0 to 1.
    const uint64_t pending_before = handle->GetNumberOfPendingTasks();

    RunRecord record;
    bool result = false;
    worker_.RunAndWait(BindOnce(
        [](RefPtr<SingleThreadTaskRunner> runner, OnceClosure task, bool* result) {
          *result = runner->RunOrPostTask(FROM_HERE, std::move(task));
        },
        runner, Recording(&record, runner), &result));
    EXPECT_TRUE(result) << c.name;
    // The worker has finished by now, so a false value shows that the task did not run there.
    EXPECT_FALSE(record.ran) << c.name;
    EXPECT_EQ(handle->GetNumberOfPendingTasks(), pending_before + 1) << c.name;
    // One request is expected in the reload case too, although two tasks were posted there.
    EXPECT_EQ(manager.sync_work_requests(), 1) << c.name;

    // Posted: it runs on the bound thread as an ordinary task.
    manager.RunUntilIdle();
    EXPECT_TRUE(record.ran) << c.name;
    EXPECT_EQ(record.thread.load(), PlatformThread::CurrentId()) << c.name;
    EXPECT_TRUE(record.runs_tasks_in_current_sequence) << c.name;
    EXPECT_TRUE(record.belongs_to_current_thread) << c.name;
    manager.work_tracker().SetRunTaskSynchronouslyAllowed(false);
  }
}

TEST_F(TaskQueueTaskRunnerTest, SequenceAndThreadQueries) {
  EXPECT_TRUE(runner()->RunsTasksInCurrentSequence());
  EXPECT_TRUE(runner()->BelongsToCurrentThread());
  worker_.RunAndWait(BindOnce(
      [](RefPtr<SingleThreadTaskRunner> runner) {
        EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
        EXPECT_FALSE(runner->BelongsToCurrentThread());
      },
      runner()));

  // Before binding no thread runs the sequence, and posts take the paths
  // of other threads: a delayed post travels as a carrier.
  FakeSequenceManager::Options options;
  options.bound = false;
  FakeSequenceManager unbound(options);
  TaskQueue::Handle handle = unbound.CreateTaskQueue();
  RefPtr<SingleThreadTaskRunner> unbound_runner = handle->task_runner();
  EXPECT_FALSE(unbound_runner->RunsTasksInCurrentSequence());
  EXPECT_FALSE(unbound_runner->BelongsToCurrentThread());
  EXPECT_TRUE(unbound_runner->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                              TimeSpan::FromMilliseconds(5)));
  TaskQueueImpl* impl = FakeSequenceManager::Impl(handle);
  // Despite its 5 ms delay the post sits in the immediate incoming queue, because what was queued
  // is the carrier and not the delayed task.
  EXPECT_EQ(impl->immediate_incoming_queue_size_for_testing(), 1u);
  unbound.BindToCurrentThread();
  EXPECT_TRUE(unbound_runner->RunsTasksInCurrentSequence());
  // Running the carrier moves the real task to the delayed incoming queue. The result is 1 because
  // that task itself has not run.
  EXPECT_EQ(unbound.RunUntilIdle(), 1);  // the carrier
  EXPECT_EQ(impl->delayed_incoming_queue_for_testing().size(), 1u);
}

TEST_F(TaskQueueTaskRunnerTest, RunnersStampTheirTaskTypeAndThemselves) {
  // Type 7 differs from the 0 of the queue's own runner, so each task shows which runner posted
  // it.
  RefPtr<SingleThreadTaskRunner> typed = queue()->CreateTaskRunner(7);
  EXPECT_NE(typed.get(), runner().get());
  typed->PostTask(FROM_HERE, BindOnce([] {}));
  runner()->PostNonNestableDelayedTask(FROM_HERE, BindOnce([] {}), TimeSpan());
  // Posted tasks reach the work queue through a reload; without it the deque read next would not
  // hold them.
  manager_.ReloadEmptyWorkQueues();
  const TaskDeque& tasks = queue()->immediate_work_queue()->tasks_for_testing();
  ASSERT_EQ(tasks.size(), 2u);
  auto it = tasks.begin();
  EXPECT_EQ(it->task_type, 7);
  EXPECT_EQ(it->task_runner.get(), typed.get());
  EXPECT_TRUE(it->nestable);
  ++it;
  EXPECT_EQ(it->task_type, 0);
  EXPECT_EQ(it->task_runner.get(), runner().get());
  EXPECT_FALSE(it->nestable);
}

TEST_F(TaskQueueTaskRunnerTest, DeleteOrReleaseSoonDeletesOnTheBoundThreadWithoutNesting) {
  // Stores the thread that runs the destructor. The 0 it starts from means the object has not been
  // deleted yet.
  struct Owned {
    explicit Owned(std::atomic<PlatformThreadId>* deleted_on) : deleted_on(deleted_on) {}
    ~Owned() { deleted_on->store(PlatformThread::CurrentId()); }
    std::atomic<PlatformThreadId>* deleted_on;
  };
  std::atomic<PlatformThreadId> deleted_on{0};
  Owned* owned = new Owned(&deleted_on);
  worker_.RunAndWait(BindOnce(
      [](RefPtr<SingleThreadTaskRunner> runner, Owned* owned) {
        EXPECT_TRUE(runner->DeleteOrReleaseSoon(
            FROM_HERE, [](const void* object) { delete static_cast<const Owned*>(object); },
            owned));
      },
      runner(), owned));
  // The worker has returned, yet the object still exists, so the deletion was posted and not run
  // on the spot.
  EXPECT_EQ(deleted_on.load(), 0u);
  // Reloads without running anything, so that the front task can be inspected before RunUntilIdle
  // consumes it.
  manager_.ReloadEmptyWorkQueues();
  ASSERT_TRUE(queue()->immediate_work_queue()->GetFrontTask());
  EXPECT_FALSE(queue()->immediate_work_queue()->GetFrontTask()->nestable);
  manager_.RunUntilIdle();
  EXPECT_EQ(deleted_on.load(), PlatformThread::CurrentId());
}

TEST_F(TaskQueueTaskRunnerTest, RunnersMayOutliveTheirQueue) {
  RefPtr<SingleThreadTaskRunner> kept = runner();
  // Destroys the queue while `kept` still holds its runner.
  queue_.reset();
  queue_ = manager_.CreateTaskQueue();  // a fresh queue is unaffected
  EXPECT_FALSE(kept->PostTask(FROM_HERE, BindOnce([] {})));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, BindOnce([] {})));
  // The answer comes from the thread record that the runner holds, so it stays true even though
  // posting is now refused.
  EXPECT_TRUE(kept->RunsTasksInCurrentSequence());
}

}  // namespace
}  // namespace base::sequence_manager
