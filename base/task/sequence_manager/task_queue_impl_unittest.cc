/*
 * Exercises a task queue against a fake sequence manager, with the test's own thread as the bound
 * thread and worker threads as foreign posters. A typical test posts closures, lets the manager
 * reload the work queues or run until idle, then compares run order, wake-ups and the manager's
 * call counters with expected values. Run times are compared exactly, which works because time
 * moves on when a test advances the manager's clock. Small helpers record what ran, which thread
 * destroyed a closure, and closures that can be cancelled. Resetting the queue's handle
 * unregisters the queue, so a test that inspects the queue afterwards takes its raw pointer first.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/weak_pointer.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/test/fake_sequence_manager.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/test/task_runner_thread.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeSequenceManager;

TimeSpan Ms(int64_t ms) { return TimeSpan::FromMilliseconds(ms); }
TimeSpan Us(int64_t us) { return TimeSpan::FromMicroseconds(us); }

// Records, on destruction, the thread that destroyed it.
struct DestructionRecorder {
  explicit DestructionRecorder(std::atomic<PlatformThreadId>* destroyed_on)
      : destroyed_on(destroyed_on) {}
  // Empties the source, so that of the several recorders a bind creates by moving, just the one
  // that ends up inside the closure stores a thread id. Without the exchange the temporary would
  // record a destruction while the closure is still alive.
  DestructionRecorder(DestructionRecorder&& other) noexcept
      : destroyed_on(std::exchange(other.destroyed_on, nullptr)) {}
  ~DestructionRecorder() {
    if (destroyed_on) destroyed_on->store(PlatformThread::CurrentId());
  }
  std::atomic<PlatformThreadId>* destroyed_on;
};

// A closure whose destruction is recorded.
OnceClosure RecordingClosure(std::atomic<PlatformThreadId>* destroyed_on) {
  // The lambda does nothing with the recorder; the thread id is stored when the closure's bound
  // state goes, whether the closure ran or was refused.
  return BindOnce([](const DestructionRecorder&) {}, DestructionRecorder(destroyed_on));
}

// Collects what tasks do, from any thread.
class Log {
 public:
  void Add(std::string entry) {
    AutoLock lock(lock_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    AutoLock lock(lock_);
    // Swaps the entries out under the lock, so a second Take in the same test sees just what was
    // added since the first.
    return std::exchange(entries_, {});
  }
  // Binds the log by raw pointer: the log must still exist when the closure runs.
  OnceClosure Adding(std::string entry) {
    return BindOnce([](Log* log, std::string entry) { log->Add(std::move(entry)); }, this,
                    std::move(entry));
  }

 private:
  Lock lock_;
  std::vector<std::string> entries_;
};

// A closure that reports itself cancelled once `Cancel` is called.
class Cancellable {
 public:
  OnceClosure Closure(Log* log, std::string entry) {
    // Bound through a weak pointer, so invalidating the factory is what makes the closure count as
    // cancelled. The queue can then drop it from its delayed tasks without running it.
    return BindOnce(&Cancellable::Run, weak_factory_.GetWeakPointer(), log, std::move(entry));
  }
  void Cancel() { weak_factory_.InvalidateAll(); }

 private:
  void Run(Log* log, std::string entry) { log->Add(std::move(entry)); }
  WeakPointerFactory<Cancellable> weak_factory_{this};
};

class TaskQueueImplTest : public ::testing::Test {
 protected:
  TaskQueueImplTest() : queue_(manager_.CreateTaskQueue()) {}

  // Goes through the handle, so it is for use before the handle is reset. Tests that look at the
  // queue after unregistration save this pointer beforehand.
  TaskQueueImpl* queue() { return FakeSequenceManager::Impl(queue_); }
  RefPtr<SingleThreadTaskRunner> runner() { return queue_->task_runner(); }
  TickTime now() { return manager_.NowTicks(); }

  // Declared ahead of the queue handle because the constructor creates the queue from it. Members
  // are destroyed in reverse order, so the queue's handle is gone before the manager is.
  FakeSequenceManager manager_;
  TaskQueue::Handle queue_;
  Log log_;
};

// Posting -------------------------------------------------------------------

TEST_F(TaskQueueImplTest, OnlyThePostThatMakesTheQueueRunnableAsksForAReload) {
  // The first post to an empty queue raises the reload flag and wakes the
  // thread once; posts behind it only append.
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Adding("a")));
  EXPECT_EQ(manager_.reload_requests(), 1);
  EXPECT_EQ(manager_.schedule_work_calls(), 1);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Adding("b")));
  EXPECT_EQ(manager_.reload_requests(), 1);
  EXPECT_EQ(manager_.schedule_work_calls(), 1);
  // Both tasks still wait in the incoming queue: raising the reload flag moves nothing by itself,
  // the bound thread has to act on it.
  EXPECT_EQ(queue()->immediate_incoming_queue_size_for_testing(), 2u);

  // Taken over: the immediate work queue is not empty, so a new post finds
  // nothing to request even though the incoming queue is empty again.
  manager_.ReloadEmptyWorkQueues();
  // This is the posting threads' copy of the bound thread's state. It has to follow the reload, or
  // the post of "c" would ask for a reload into a work queue that holds "a" and "b".
  EXPECT_FALSE(queue()->any_thread_immediate_work_queue_empty_for_testing());
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Adding("c")));
  EXPECT_EQ(manager_.reload_requests(), 1);
  EXPECT_EQ(manager_.schedule_work_calls(), 1);

  // Running empties the work queue, which refills itself from the incoming
  // queue; once everything ran, the next post asks again.
  EXPECT_EQ(manager_.RunUntilIdle(), 3);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Adding("d")));
  EXPECT_EQ(manager_.reload_requests(), 2);
  EXPECT_EQ(manager_.schedule_work_calls(), 2);
  // Counts the four posts "a" to "d", including the two that neither raised the flag nor woke the
  // thread.
  EXPECT_EQ(manager_.will_queue_task_calls(), 4);
}

TEST_F(TaskQueueImplTest, PostsFromSeveralThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  // A compile-time constant, which lets the captureless lambda below read it without binding it as
  // an argument.
  constexpr int kPostsPerThread = 2000;
  std::vector<std::unique_ptr<base::test::TaskRunnerThread>> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(std::make_unique<base::test::TaskRunnerThread>());

  // Each worker waits for the start, then posts its numbered tasks.
  WaitableEvent start(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  // Needs no lock: the workers merely pass its address along, and the elements are added by the
  // posted tasks, which run on the bound thread.
  std::vector<std::pair<int, int>> ran;
  for (int t = 0; t < kThreads; ++t) {
    threads[t]->task_runner()->PostTask(
        FROM_HERE, BindOnce(
                       [](WaitableEvent* start, RefPtr<SingleThreadTaskRunner> runner,
                          std::vector<std::pair<int, int>>* ran, int thread) {
                         // Holds the workers back until all four are set up, so that their posts
                         // really compete for the queue's lock instead of running one thread after
                         // another.
                         start->Wait();
                         for (int i = 0; i < kPostsPerThread; ++i) {
                           EXPECT_TRUE(runner->PostTask(
                               FROM_HERE, BindOnce(
                                              [](std::vector<std::pair<int, int>>* ran, int t,
                                                 int i) { ran->emplace_back(t, i); },
                                              ran, thread, i)));
                         }
                       },
                       &start, runner(), &ran, t));
  }
  start.Signal();
  // Each worker's posting loop has to be over before the reload below, since the size check
  // expects all 4 * 2000 = 8000 tasks to be taken in one go.
  for (auto& thread : threads) thread->Flush();

  // The tasks entered the incoming queue with increasing enqueue orders.
  manager_.ReloadEmptyWorkQueues();
  const TaskDeque& tasks = queue()->immediate_work_queue()->tasks_for_testing();
  ASSERT_EQ(tasks.size(), static_cast<size_t>(kThreads * kPostsPerThread));
  uint64_t previous = 0;
  for (const Task& task : tasks) {
    // Strictly rising across threads, not just within one. This holds when a post draws its number
    // and appends its task under the same lock; with the number drawn earlier, two posters could
    // append 7 before 6.
    EXPECT_GT(task.enqueue_order.value(), previous);
    // Cast to 32 bits unsigned before widening, so a negative sequence number is not
    // sign-extended: -1 becomes 0xFFFFFFFF, which can be compared with the low half of the enqueue
    // order.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<uint32_t>(task.sequence_num)),
              task.enqueue_order.value() & 0xFFFFFFFFu);
    previous = task.enqueue_order.value();
  }
  // Only the very first post asked for a reload.
  EXPECT_EQ(manager_.reload_requests(), 1);
  EXPECT_EQ(manager_.schedule_work_calls(), 1);

  EXPECT_EQ(manager_.RunUntilIdle(), kThreads * kPostsPerThread);
  // Holds, for each thread, the index its next task must carry. Threads may interleave freely:
  // (0,0), (2,0), (0,1) passes, while (0,1) ahead of (0,0) fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, index] : ran) {
    EXPECT_EQ(index, next[thread]) << "thread " << thread;
    next[thread] = index + 1;
  }
}

TEST_F(TaskQueueImplTest, QueueTimesAreRecordedOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    bool add_queue_time_to_tasks;
    bool delayed_fence_allowed;
    // Either setting alone is enough to have the time recorded; with both off the task keeps a
    // null time.
    bool recorded;
  } cases[] = {
      {"neither", false, false, false},
      {"manager setting", true, false, true},
      {"delayed fences allowed", false, true, true},
  };
  for (const Case& c : cases) {
    FakeSequenceManager::Options options;
    options.add_queue_time_to_tasks = c.add_queue_time_to_tasks;
    FakeSequenceManager manager(options);
    TaskQueue::Spec spec(kDefaultQueueName);
    spec.delayed_fence_allowed = c.delayed_fence_allowed;
    TaskQueue::Handle handle = manager.CreateTaskQueue(spec);
    handle->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
    manager.ReloadEmptyWorkQueues();
    // The reload puts the task where it can be looked at without being run. The clock has not
    // moved since the post, so the recorded time equals the current one exactly.
    const Task* task = FakeSequenceManager::Impl(handle)->immediate_work_queue()->GetFrontTask();
    ASSERT_TRUE(task) << c.name;
    EXPECT_EQ(task->queue_time, c.recorded ? manager.NowTicks() : TickTime()) << c.name;
  }
}

TEST_F(TaskQueueImplTest, DelayFormsAndPolicies) {
  // Whether a post is delayed, and how its policy and run time come out.
  struct Case {
    const char* name;
    bool run_time_form;
    TimeSpan delay;  // relative to now, for both forms
    // Passed on by the run-time form alone. The delay form is called without a policy, and its
    // rows expect kFlexibleNoSooner.
    DelayPolicy policy;
    // Tells which container the post should reach. A zero delay goes to the incoming queue, but -5
    // ms counts as delayed: it enters the heap with a run time 5 ms in the past.
    bool delayed;
    // Differs from the requested policy in one row. At 35999 us a precise task stays precise; at
    // 36000 us it is already stored as kFlexibleNoSooner, so the limit itself is excluded.
    DelayPolicy stored_policy;
  } cases[] = {
      {"zero delay", false, TimeSpan(), DelayPolicy::kFlexibleNoSooner, false,
       DelayPolicy::kFlexibleNoSooner},
      {"negative delay, due at once", false, Ms(-5), DelayPolicy::kFlexibleNoSooner, true,
       DelayPolicy::kFlexibleNoSooner},
      {"precise below the limit", true, Us(35999), DelayPolicy::kPrecise, true,
       DelayPolicy::kPrecise},
      {"precise at the limit", true, Us(36000), DelayPolicy::kPrecise, true,
       DelayPolicy::kFlexibleNoSooner},
      {"prefer early", true, Ms(50), DelayPolicy::kFlexiblePreferEarly, true,
       DelayPolicy::kFlexiblePreferEarly},
  };
  // Every row gets its own manager and queue, so the size checks see one task and no leftovers
  // from the row before.
  for (const Case& c : cases) {
    FakeSequenceManager manager;
    TaskQueue::Handle handle = manager.CreateTaskQueue();
    TaskQueueImpl* impl = FakeSequenceManager::Impl(handle);
    const TickTime now = manager.NowTicks();
    if (c.run_time_form) {
      EXPECT_TRUE(handle->task_runner()->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}),
                                                           now + c.delay, c.policy));
    } else {
      EXPECT_TRUE(handle->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), c.delay));
    }
    if (!c.delayed) {
      EXPECT_EQ(impl->immediate_incoming_queue_size_for_testing(), 1u) << c.name;
      // An immediate task has no entry in the delayed heap, so the checks below do not apply to
      // it.
      continue;
    }
    const DelayedIncomingQueue& delayed = impl->delayed_incoming_queue_for_testing();
    ASSERT_EQ(delayed.size(), 1u) << c.name;
    EXPECT_EQ(delayed.top().delayed_run_time, now + c.delay) << c.name;
    EXPECT_EQ(delayed.top().delay_policy, c.stored_policy) << c.name;
    EXPECT_EQ(delayed.top().queue_time, now) << c.name;
    // Every delayed task is made with low resolution.
    EXPECT_FALSE(delayed.top().is_high_res) << c.name;
    EXPECT_FALSE(delayed.has_pending_high_resolution_tasks()) << c.name;
    // A delayed task has no place in the run order while it waits. It receives its enqueue order
    // when it moves to the delayed work queue.
    EXPECT_TRUE(delayed.top().enqueue_order.is_null()) << c.name;
    // Published to the wake-up queue.
    ASSERT_TRUE(impl->scheduled_wake_up_for_testing()) << c.name;
    // The wake-up carries the task's own run time, even in the -5 ms row, where that time has
    // already passed.
    EXPECT_EQ(impl->scheduled_wake_up_for_testing()->time, now + c.delay) << c.name;
  }
}

TEST_F(TaskQueueImplTest, RunTimeZeroIsAnImmediatePost) {
  EXPECT_TRUE(
      runner()->PostDelayedTaskAt(FROM_HERE, log_.Adding("now"), TickTime(), DelayPolicy::kPrecise));
  // A null run time means no delay at all, not a moment long past. Contrast the -5 ms row above,
  // whose task went to the heap; the precise policy has no effect here.
  EXPECT_EQ(queue()->immediate_incoming_queue_size_for_testing(), 1u);
  EXPECT_TRUE(queue()->delayed_incoming_queue_for_testing().empty());
}

TEST_F(TaskQueueImplTest, ADelayedTaskPostedOnTheBoundThreadRunsWhenDue) {
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, log_.Adding("late"), Ms(10)));
  EXPECT_EQ(manager_.RunUntilIdle(), 0);
  manager_.clock().Advance(Ms(9));
  // 9 ms of 10 have passed. One more millisecond makes the task due: the run time itself counts as
  // due, not just the time after it.
  EXPECT_EQ(manager_.RunUntilIdle(), 0);
  manager_.clock().Advance(Ms(1));
  EXPECT_EQ(manager_.RunUntilIdle(), 1);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"late"});
  // With the last delayed task moved out nothing is left to wake up for, and the published wake-up
  // has to be withdrawn.
  EXPECT_FALSE(queue()->scheduled_wake_up_for_testing());
}

TEST_F(TaskQueueImplTest, ADelayedPostFromAnotherThreadTravelsAsACarrierTask) {
  base::test::TaskRunnerThread worker;
  // Taken before the worker posts, to show further down that the 10 ms count from the post and not
  // from the moment the carrier runs.
  const TickTime posted_at = now();
  worker.RunAndWait(BindOnce(
      [](RefPtr<SingleThreadTaskRunner> runner, OnceClosure task) {
        EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, std::move(task), Ms(10)));
      },
      runner(), log_.Adding("delayed")));

  // Nothing of the bound thread's state was touched: the task waits in the
  // incoming queue inside an immediate, non-nestable carrier.
  EXPECT_TRUE(queue()->delayed_incoming_queue_for_testing().empty());
  EXPECT_EQ(queue()->immediate_incoming_queue_size_for_testing(), 1u);
  EXPECT_EQ(manager_.will_queue_task_calls(), 2);  // the task and its carrier
  manager_.ReloadEmptyWorkQueues();
  const Task* carrier = queue()->immediate_work_queue()->GetFrontTask();
  ASSERT_TRUE(carrier);
  EXPECT_FALSE(carrier->nestable);
  EXPECT_TRUE(carrier->delayed_run_time.is_null());
  // The carrier reports a location inside the queue's implementation instead of the place that
  // made the delayed post. The three literals here must be kept in step with that location.
  EXPECT_STREQ(carrier->posted_from.function_name(), "PushOntoDelayedIncomingQueue");
  EXPECT_STREQ(carrier->posted_from.file_name(), "base\\task\\sequence_manager\\task_queue_impl.cc");
  EXPECT_EQ(carrier->posted_from.line_number(), 560);

  // The carrier puts the task into the delayed heap and publishes its
  // wake-up.
  EXPECT_EQ(manager_.RunUntilIdle(), 1);
  const DelayedIncomingQueue& delayed = queue()->delayed_incoming_queue_for_testing();
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed.top().delayed_run_time, posted_at + Ms(10));
  ASSERT_TRUE(queue()->scheduled_wake_up_for_testing());
  EXPECT_EQ(queue()->scheduled_wake_up_for_testing()->time, posted_at + Ms(10));
  EXPECT_TRUE(log_.Take().empty());

  manager_.clock().Advance(Ms(10));
  EXPECT_EQ(manager_.RunUntilIdle(), 1);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"delayed"});
}

TEST_F(TaskQueueImplTest, ACarrierWhoseTaskIsOverdueMovesItWithTheOtherDueTasks) {
  // Posted on the bound thread, this one enters the delayed heap directly. It is due at 3 ms and
  // the worker's task at 5 ms, so both are overdue once the clock has advanced by 10 ms.
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, log_.Adding("local"), Ms(3)));
  base::test::TaskRunnerThread worker;
  worker.RunAndWait(BindOnce(
      [](RefPtr<SingleThreadTaskRunner> runner, OnceClosure task) {
        EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, std::move(task), Ms(5)));
      },
      runner(), log_.Adding("remote")));
  manager_.clock().Advance(Ms(10));

  // Run only the carrier (the local task is not moved before it: its
  // wake-up is processed by the selection step, so take the carrier by
  // hand).
  manager_.ReloadEmptyWorkQueues();
  Task carrier = queue()->immediate_work_queue()->TakeTaskFromWorkQueue();
  const EnqueueOrder carrier_order = carrier.enqueue_order;
  // The carried task is already due, so the carrier does not leave it waiting in the heap for a
  // wake-up. It moves the due tasks on at once, and "local" goes along because its 3 ms have
  // passed too.
  std::move(carrier.task).Run();

  // Both due tasks went to the delayed work queue with one fresh enqueue
  // order, later than the carrier's, in task order.
  const TaskDeque& moved = queue()->delayed_work_queue()->tasks_for_testing();
  ASSERT_EQ(moved.size(), 2u);
  std::vector<EnqueueOrder> orders;
  for (const Task& task : moved) orders.push_back(task.enqueue_order);
  // One move gives its whole batch the same enqueue order, so the order does not tell the two
  // apart. Their position in the deque does: "local" (3 ms) stands before "remote" (5 ms).
  EXPECT_EQ(orders[0], orders[1]);
  EXPECT_GT(orders[0], carrier_order);
  EXPECT_TRUE(queue()->delayed_incoming_queue_for_testing().empty());
  // Two and not three, because the carrier was run by hand above and is not counted.
  EXPECT_EQ(manager_.RunUntilIdle(), 2);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"local", "remote"}));
}

TEST_F(TaskQueueImplTest, AnEmptyClosureStopsThePost) {
  // The death check runs the post in a separate process, so the queue of this process stays usable
  // for the next line. A post that merely returned false would fail the check.
  EXPECT_DEATH(runner()->PostTask(FROM_HERE, OnceClosure()), "");
  EXPECT_DEATH(runner()->PostDelayedTask(FROM_HERE, OnceClosure(), Ms(1)), "");
}

TEST_F(TaskQueueImplTest, AQueueWithoutAManagerRefusesEveryPost) {
  TaskQueueImpl lone(nullptr, nullptr, TaskQueue::Spec(kDefaultQueueName));
  std::atomic<PlatformThreadId> destroyed_on{0};
  EXPECT_FALSE(lone.task_runner()->PostTask(FROM_HERE, RecordingClosure(&destroyed_on)));
  // The refused closure is gone by the time PostTask has returned, destroyed on the calling
  // thread.
  EXPECT_EQ(destroyed_on.load(), PlatformThread::CurrentId());
  // A cancelable post has no bool result; an invalid handle is how the caller learns of the
  // refusal.
  EXPECT_FALSE(lone.task_runner()->PostCancelableDelayedTask(FROM_HERE, BindOnce([] {}), Ms(1))
                   .IsValid());
  // Bound to the constructing thread.
  EXPECT_TRUE(lone.task_runner()->BelongsToCurrentThread());
}

// Unregistration ------------------------------------------------------------

TEST_F(TaskQueueImplTest, APostAfterUnregistrationIsRefusedOnThePostersThread) {
  // Runners are reference counted and may outlive the queue's registration. Both kinds are kept
  // here, the default one and one made for a task type, to show that neither gets a post through
  // afterwards.
  RefPtr<SingleThreadTaskRunner> kept = runner();
  RefPtr<SingleThreadTaskRunner> typed = queue()->CreateTaskRunner(7);
  queue_.reset();
  EXPECT_EQ(manager_.unregistered_queues(), 1);

  base::test::TaskRunnerThread worker;
  for (SingleThreadTaskRunner* runner : {kept.get(), typed.get()}) {
    std::atomic<PlatformThreadId> destroyed_on{0};
    worker.RunAndWait(BindOnce(
        [](SingleThreadTaskRunner* runner, std::atomic<PlatformThreadId>* destroyed_on) {
          EXPECT_FALSE(runner->PostTask(FROM_HERE, RecordingClosure(destroyed_on)));
          // Refused before the post returned, on this thread.
          EXPECT_EQ(destroyed_on->load(), PlatformThread::CurrentId());
          EXPECT_FALSE(runner->PostDelayedTask(FROM_HERE, BindOnce([] {}), Ms(1)));
          // The form that may run its task at once goes through the same poster and is refused
          // like the others.
          EXPECT_FALSE(runner->RunOrPostTask(FROM_HERE, BindOnce([] {})));
          EXPECT_FALSE(
              runner->PostCancelableDelayedTask(FROM_HERE, BindOnce([] {}), Ms(1)).IsValid());
        },
        runner, &destroyed_on));
    // The worker's id and not this thread's: a refused closure is not handed to the bound thread
    // to be destroyed there.
    EXPECT_EQ(destroyed_on.load(), worker.thread_id());
  }
}

TEST_F(TaskQueueImplTest, UnregistrationWaitsForAPostInFlightOnAnotherThread) {
  // The worker's post stops inside its operation, after its task was
  // appended (in the wake-up call, made outside the queue's lock), until
  // the unregistration has begun to wait.
  WaitableEvent in_post(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  WaitableEvent release(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  // The hook runs on the poster's thread in the middle of PostTask. Blocking it keeps the
  // operation open, while the queue's lock is free, so the unregistration is held up by the
  // operation and not by the lock.
  manager_.set_on_schedule_work(BindRepeating(
      [](WaitableEvent* in_post, WaitableEvent* release) {
        in_post->Signal();
        release->Wait();
      },
      &in_post, &release));
  std::atomic<PlatformThreadId> destroyed_on{0};
  std::atomic<bool> post_result{false};
  base::test::TaskRunnerThread poster;
  // Posted without waiting for the result, because this task blocks in the hook until the release
  // event is signalled.
  poster.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](RefPtr<SingleThreadTaskRunner> runner, OnceClosure task,
                        std::atomic<bool>* result) {
                       result->store(runner->PostTask(FROM_HERE, std::move(task)));
                     },
                     runner(), RecordingClosure(&destroyed_on), &post_result));
  // Makes sure the operation has been admitted before the queue is unregistered. Otherwise the
  // shutdown could come first and the post would be refused.
  in_post.Wait();

  // A second worker releases the post once the poster's controller is
  // shutting down, that is once the unregistration waits.
  base::test::TaskRunnerThread releaser;
  // Fetched while the handle still exists, since the releaser reads it during the reset.
  const OperationsController& controller =
      queue()->task_poster_for_testing().operations_controller_for_testing();
  std::atomic<bool> released{false};
  releaser.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](const OperationsController* controller, WaitableEvent* release,
                        std::atomic<bool>* released) {
                       // Has to be watched from another thread: the shutdown starts inside the
                       // reset below, which blocks this thread until the poster is let go.
                       while (!controller->is_shutting_down_for_testing()) {
                         PlatformThread::YieldCurrentThread();
                       }
                       // Stored before the signal. The post cannot end without the signal, so if
                       // the reset waits for the post as it must, the flag is set by the time it
                       // returns.
                       released->store(true);
                       release->Signal();
                     },
                     &controller, &release, &released));

  queue_.reset();
  // The unregistration returned only after the post in flight ended: the post
  // was accepted, and its task was destroyed with the queue's other tasks,
  // here.
  EXPECT_TRUE(released.load());
  // The result is stored after PostTask has returned, which can be later than the end of the
  // operation the reset waited for. Flushing the poster closes that gap before the result is read.
  poster.Flush();
  EXPECT_TRUE(post_result.load());
  // Had the post been refused, the closure would have been destroyed on the poster's thread. This
  // thread's id shows that the queue had accepted the task and destroyed it while being
  // unregistered.
  EXPECT_EQ(destroyed_on.load(), PlatformThread::CurrentId());
}

TEST_F(TaskQueueImplTest, UnregistrationEmptiesTheQueueBeforeDestroyingItsTasks) {
  // A task's bound value that posts to the queue when destroyed.
  struct PostsOnDestruction {
    explicit PostsOnDestruction(RefPtr<SingleThreadTaskRunner> runner, bool* refused)
        : runner(std::move(runner)), refused(refused) {}
    // Moving takes the runner away from the source, so the temporaries made during the bind do not
    // post from their destructors.
    PostsOnDestruction(PostsOnDestruction&& other) noexcept
        : runner(std::move(other.runner)), refused(other.refused) {}
    ~PostsOnDestruction() {
      // Posts back to the queue while the queue is letting go of its tasks. The flags start out
      // false, so finding them true proves both that the destructor ran and that the poster was
      // already refusing.
      if (runner) *refused = !runner->PostTask(FROM_HERE, BindOnce([] {}));
    }
    RefPtr<SingleThreadTaskRunner> runner;
    bool* refused;
  };
  bool refused_immediate = false;
  bool refused_delayed = false;
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, BindOnce([](const PostsOnDestruction&) {},
                                                     PostsOnDestruction(runner(), &refused_immediate))));
  EXPECT_TRUE(runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce([](const PostsOnDestruction&) {}, PostsOnDestruction(runner(), &refused_delayed)),
      Ms(5)));
  ASSERT_TRUE(queue()->scheduled_wake_up_for_testing());
  EXPECT_EQ(manager_.wake_up_queue().size_for_testing(), 1u);
  // Saved because queue() needs the handle. The checks after the reset use this pointer, so they
  // rely on the manager keeping the object alive once it is unregistered.
  TaskQueueImpl* impl = queue();
  queue_.reset();

  EXPECT_TRUE(refused_immediate);
  EXPECT_TRUE(refused_delayed);
  EXPECT_TRUE(impl->IsUnregistered());
  // No wake-up entry is left, and no work queue.
  EXPECT_EQ(manager_.wake_up_queue().size_for_testing(), 0u);
  EXPECT_FALSE(impl->wake_up_queue_position().IsValid());
  // Both work queues are gone after unregistration, so code still holding the queue has to expect
  // null here.
  EXPECT_EQ(impl->immediate_work_queue(), nullptr);
  EXPECT_EQ(impl->delayed_work_queue(), nullptr);
}

// The bound thread's work ---------------------------------------------------

TEST_F(TaskQueueImplTest, TakingTheIncomingQueueIntoANonEmptyWorkQueueIsRefused) {
  // Gives the queue something to take, so that the refusal is due to the non-empty target and not
  // to an empty source.
  runner()->PostTask(FROM_HERE, BindOnce([] {}));
  TaskDeque not_empty;
  not_empty.push_back(
      Task(PostedTask(nullptr, BindOnce([] {}), FROM_HERE), EnqueueOrder::FromIntForTesting(2)));
  EXPECT_DEATH(queue()->TakeImmediateIncomingQueueTasks(&not_empty), "");
}

TEST_F(TaskQueueImplTest, ARequeuedTaskLandsAtTheFrontAndClearsTheReloadRequest) {
  // Draws fresh numbers from the manager at each call. "requeued" and "first" are therefore newer
  // than "posted", and their place at the front cannot come from sorting by number.
  auto deferred = [&](const char* entry) {
    return DeferredNonNestableTask{
        Task(PostedTask(runner(), log_.Adding(entry), FROM_HERE, TimeSpan(), /*nestable=*/false),
             manager_.GetNextSequenceNumber(), manager_.GetNextSequenceNumber()),
        queue(), WorkQueue::QueueType::kImmediate};
  };
  // A post raised the reload flag; the task handed back must clear it, or
  // the reload would take the incoming queue into a non-empty work queue.
  runner()->PostTask(FROM_HERE, log_.Adding("posted"));
  EXPECT_EQ(manager_.reload_requests(), 1);
  queue()->RequeueDeferredNonNestableTask(deferred("requeued"));
  EXPECT_FALSE(queue()->any_thread_immediate_work_queue_empty_for_testing());
  manager_.ReloadEmptyWorkQueues();  // the flag is down: nothing is taken
  // Holds just the requeued task. "posted" still waits in the incoming queue although its reload
  // request was cleared; it is taken over when the work queue runs empty.
  EXPECT_EQ(queue()->immediate_work_queue()->Size(), 1u);

  // A post racing with the requeue sees a non-empty work queue: no request.
  runner()->PostTask(FROM_HERE, log_.Adding("later"));
  EXPECT_EQ(manager_.reload_requests(), 1);
  EXPECT_EQ(manager_.schedule_work_calls(), 1);

  // Into a non-empty work queue it goes to the front as well.
  queue()->RequeueDeferredNonNestableTask(deferred("first"));
  // The work queue runs "first" and "requeued"; once empty it is refilled from the incoming queue
  // with "posted" and "later".
  EXPECT_EQ(manager_.RunUntilIdle(), 4);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"first", "requeued", "posted", "later"}));
}

TEST_F(TaskQueueImplTest, ARequeueToAnUnregisteredQueueDropsTheTask) {
  std::atomic<PlatformThreadId> destroyed_on{0};
  TaskQueueImpl* impl = queue();
  queue_.reset();
  // The work queues no longer exist at this point, so the requeue must notice the unregistration
  // before it reaches for one.
  impl->RequeueDeferredNonNestableTask(DeferredNonNestableTask{
      Task(PostedTask(nullptr, RecordingClosure(&destroyed_on), FROM_HERE),
           EnqueueOrder::FromIntForTesting(2)),
      impl, WorkQueue::QueueType::kDelayed});
  EXPECT_EQ(destroyed_on.load(), PlatformThread::CurrentId());
}

TEST_F(TaskQueueImplTest, MovingDueTasksDropsCancelledOnesAndStopsAtTheFirstLiveUndueOne) {
  Cancellable cancellable;
  runner()->PostDelayedTask(FROM_HERE, log_.Adding("due"), Ms(1));
  runner()->PostDelayedTask(FROM_HERE, cancellable.Closure(&log_, "cancelled"), Ms(2));
  runner()->PostDelayedTask(FROM_HERE, log_.Adding("undue"), Ms(3));
  runner()->PostDelayedTask(FROM_HERE, log_.Adding("behind"), Ms(4));
  cancellable.Cancel();
  manager_.clock().Advance(Ms(1));
  LazyNow lazy_now(manager_.NowTicks());
  // At 1 ms, "due" is moved; the cancelled task is dropped although its 2 ms have not passed;
  // "undue" (3 ms) is live and ends the walk, leaving "behind" untouched. The value 1000 is handed
  // to the moved task as its enqueue order.
  queue()->MoveReadyDelayedTasksToWorkQueue(&lazy_now, EnqueueOrder::FromIntForTesting(1000));
  EXPECT_EQ(queue()->delayed_work_queue()->Size(), 1u);
  EXPECT_EQ(queue()->delayed_work_queue()->GetFrontTask()->enqueue_order.value(), 1000u);
  EXPECT_EQ(queue()->delayed_incoming_queue_for_testing().size(), 2u);
  ASSERT_TRUE(queue()->scheduled_wake_up_for_testing());
  // The clock stands at 1 ms and the next live task is due at 3 ms, hence 2 ms from now.
  EXPECT_EQ(queue()->scheduled_wake_up_for_testing()->time, lazy_now.Now() + Ms(2));

  // A cancelled task is dropped even before it is due.
  Cancellable later;
  // Due at 2 ms, this task sorts ahead of "undue" at 3 ms. Being at the top is what lets the next
  // move reach and drop it, although nothing is due.
  runner()->PostDelayedTask(FROM_HERE, later.Closure(&log_, "never"), Ms(1));
  later.Cancel();
  LazyNow same_time(manager_.NowTicks());
  queue()->MoveReadyDelayedTasksToWorkQueue(&same_time, EnqueueOrder::FromIntForTesting(1001));
  EXPECT_EQ(queue()->delayed_incoming_queue_for_testing().size(), 2u);
  EXPECT_EQ(queue()->delayed_work_queue()->Size(), 1u);
}

TEST_F(TaskQueueImplTest, CancellingThroughAHandleMovesTheWakeUpOnlyForTheTop) {
  DelayedTaskHandle first = runner()->PostCancelableDelayedTask(FROM_HERE, log_.Adding("1"), Ms(10));
  DelayedTaskHandle second =
      runner()->PostCancelableDelayedTask(FROM_HERE, log_.Adding("2"), Ms(20));
  DelayedTaskHandle third = runner()->PostCancelableDelayedTask(FROM_HERE, log_.Adding("3"), Ms(30));
  const TickTime start = now();
  ASSERT_TRUE(first.IsValid());
  EXPECT_EQ(queue()->scheduled_wake_up_for_testing()->time, start + Ms(10));

  const size_t reports = manager_.next_wake_ups().size();
  third.CancelTask();  // deep in the heap: the wake-up stays
  EXPECT_FALSE(third.IsValid());
  EXPECT_EQ(queue()->delayed_incoming_queue_for_testing().size(), 2u);
  EXPECT_EQ(queue()->scheduled_wake_up_for_testing()->time, start + Ms(10));
  // No further report reached the manager: the top of the heap is the same, and a wake-up equal to
  // the one last published is not published again.
  EXPECT_EQ(manager_.next_wake_ups().size(), reports);

  first.CancelTask();  // the top: the wake-up moves to the next task
  EXPECT_EQ(queue()->delayed_incoming_queue_for_testing().size(), 1u);
  EXPECT_EQ(queue()->scheduled_wake_up_for_testing()->time, start + Ms(20));
  ASSERT_GT(manager_.next_wake_ups().size(), reports);
  EXPECT_EQ(manager_.next_wake_ups().back()->time, start + Ms(20));

  manager_.clock().Advance(Ms(30));
  // At 30 ms the tasks of 10 ms and 30 ms would be due as well, but both were cancelled through
  // their handles, so just "2" runs.
  EXPECT_EQ(manager_.RunUntilIdle(), 1);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"2"});
  EXPECT_FALSE(second.IsValid());
}

TEST_F(TaskQueueImplTest, RemovingCancelledTasksFromTheFront) {
  Cancellable cancellable;
  runner()->PostDelayedTask(FROM_HERE, cancellable.Closure(&log_, "x"), Ms(1));
  runner()->PostDelayedTask(FROM_HERE, log_.Adding("live"), Ms(2));
  LazyNow lazy_now(now());
  // The task at the top is still live, so nothing is removed and the answer is false.
  EXPECT_FALSE(queue()->RemoveAllCanceledDelayedTasksFromFront(&lazy_now));
  cancellable.Cancel();
  EXPECT_TRUE(queue()->RemoveAllCanceledDelayedTasksFromFront(&lazy_now));
  EXPECT_EQ(queue()->delayed_incoming_queue_for_testing().size(), 1u);
  // Removing the top has to republish the wake-up. It moves from the cancelled task's 1 ms to the
  // 2 ms of the live one.
  EXPECT_EQ(queue()->scheduled_wake_up_for_testing()->time, now() + Ms(2));
}

TEST_F(TaskQueueImplTest, ReadinessUsesThePlainRunTime) {
  FakeSequenceManager::Options options;
  options.leeway = Ms(10);
  FakeSequenceManager manager(options);
  TaskQueue::Handle handle = manager.CreateTaskQueue();
  const TickTime start = manager.NowTicks();
  EXPECT_FALSE(handle->HasTaskToRunImmediatelyOrReadyDelayedTask());
  handle->task_runner()->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}), start + Ms(20),
                                           DelayPolicy::kFlexiblePreferEarly);
  // The earliest run time (20 - 10 ms) has passed, the run time not yet.
  manager.clock().Advance(Ms(15));
  EXPECT_FALSE(handle->HasTaskToRunImmediatelyOrReadyDelayedTask());
  manager.clock().Advance(Ms(5));
  EXPECT_TRUE(handle->HasTaskToRunImmediatelyOrReadyDelayedTask());

  // An incoming immediate task counts as well.
  TaskQueue::Handle other = manager.CreateTaskQueue();
  other->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  // No reload has taken place, so the task is still in the incoming queue. The check has to look
  // there as well as in the work queues.
  EXPECT_TRUE(other->HasTaskToRunImmediatelyOrReadyDelayedTask());
  EXPECT_FALSE(other->IsEmpty());
  EXPECT_EQ(other->GetNumberOfPendingTasks(), 1u);
}

TEST_F(TaskQueueImplTest, DesiredWakeUps) {
  FakeSequenceManager::Options options;
  options.leeway = Ms(4);
  FakeSequenceManager manager(options);
  TaskQueue::Handle handle = manager.CreateTaskQueue();
  EXPECT_FALSE(handle->GetNextDesiredWakeUp());
  const TickTime start = manager.NowTicks();
  handle->task_runner()->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}), start + Ms(20),
                                           DelayPolicy::kPrecise);
  std::optional<WakeUp> wake_up = handle->GetNextDesiredWakeUp();
  ASSERT_TRUE(wake_up);
  // The manager's 4 ms leeway is carried along beside the run time, which stays at 20 ms and is
  // not shifted by it.
  EXPECT_EQ(*wake_up, (WakeUp{start + Ms(20), Ms(4), WakeUpResolution::kLow, DelayPolicy::kPrecise}));
  // Less urgent than the default (2): no precise wake-up.
  handle->SetQueuePriority(3);
  EXPECT_EQ(handle->GetNextDesiredWakeUp()->delay_policy, DelayPolicy::kFlexibleNoSooner);
  // Changing the priority publishes the wake-up anew without a further post. The stored task
  // remains precise; it is the wake-up derived from it that loses the policy.
  EXPECT_EQ(FakeSequenceManager::Impl(handle)->scheduled_wake_up_for_testing()->delay_policy,
            DelayPolicy::kFlexibleNoSooner);
}

TEST_F(TaskQueueImplTest, ReclaimingMemory) {
  // Grow the incoming queue's rings, then let its tasks go.
  for (int i = 0; i < 100; ++i) runner()->PostTask(FROM_HERE, BindOnce([] {}));
  manager_.RunUntilIdle();
  // This batch is not run. The incoming queue still holds its 100 tasks when memory is reclaimed,
  // so what can be given back is the spare room beyond them.
  for (int i = 0; i < 100; ++i) runner()->PostTask(FROM_HERE, BindOnce([] {}));
  auto incoming_capacity = [&] {
    ValueDict state = queue()->AsValue(now(), false);
    for (const auto& [key, value] : state) {
      // The capacity is read out of the queue's description, so the key must match letter for
      // letter, including the missing separator before "capacity".
      if (key == "any_thread_.immediate_incoming_queuecapacity") return value.GetInt();
    }
    // Stands for a key that was not found. The final check would then compare -1 with -1 and fail,
    // so a renamed key does not go unnoticed.
    return -1;
  };
  const int grown = incoming_capacity();

  // Without delayed tasks nothing is done.
  queue()->ReclaimMemory(now());
  // The delayed queue is empty here, and the reclaim ends before it touches the deques, however
  // much spare room they have.
  EXPECT_EQ(incoming_capacity(), grown);

  // With one, cancelled tasks are swept, the wake-up follows and the deques
  // give memory back.
  Cancellable cancellable;
  // Serves two purposes: its presence gets the reclaim past the empty case above, and being
  // cancelled before it is due it gives the sweep something to remove.
  runner()->PostDelayedTask(FROM_HERE, cancellable.Closure(&log_, "x"), Ms(1));
  cancellable.Cancel();
  ASSERT_TRUE(queue()->scheduled_wake_up_for_testing());
  queue()->ReclaimMemory(now());
  EXPECT_TRUE(queue()->delayed_incoming_queue_for_testing().empty());
  EXPECT_FALSE(queue()->scheduled_wake_up_for_testing());
  EXPECT_LT(incoming_capacity(), grown);
}

}  // namespace
}  // namespace base::sequence_manager
