/*
 * Checks a thread-pool sequence step by step and then under load from several threads. The
 * step-by-step tests push immediate and delayed tasks and play the worker themselves, normally in
 * the order WillRunTask, TakeTask, run the closure, DidProcessTask. The results of the pushes,
 * DidProcessTask and WillReEnqueue tell a pool when to queue the sequence, and the last test feeds
 * them to real threads through a small pool. A call given nullptr takes the sequence's lock
 * itself, while a call given a transaction relies on the lock that transaction holds.
 */
#include "base/task/thread_pool/sequence.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/test/stub_task_runner.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr TickTime At(int64_t microseconds) { return TickTime::FromMicroseconds(microseconds); }
constexpr TimeSpan Us(int64_t microseconds) { return TimeSpan::FromMicroseconds(microseconds); }

// A runner that only counts its destruction; the sequence refers to it.
using CountingRunner = test::StubTaskRunner<SingleThreadTaskRunner>;

// Tasks that record their name when they run.
class SequenceTest : public testing::Test {
 protected:
  ThreadPoolTask Immediate(const char* name, int64_t queue_time_us) {
    return ThreadPoolTask(FROM_HERE, Recorder(name), At(queue_time_us), TimeSpan(), TimeSpan(),
                          0);
  }
  ThreadPoolTask Delayed(const char* name, int64_t queue_time_us, int64_t delay_us,
                         int64_t leeway_us = 0, int32_t sequence_num = 0) {
    return ThreadPoolTask(FROM_HERE, Recorder(name), At(queue_time_us), Us(delay_us),
                          Us(leeway_us), sequence_num);
  }
  OnceClosure Recorder(const char* name) {
    // The closure keeps raw pointers to ran_ and to the name, so it must not run after the fixture
    // is gone, and the name must outlive it; the tests pass string literals.
    return BindOnce([](std::vector<std::string>* ran, const char* n) { ran->push_back(n); },
                    &ran_, name);
  }
  // Takes and runs the next task as a worker would.
  void RunNext(ThreadPoolSequence* sequence) {
    // WillRunTask registers the worker and has to come before TakeTask. A failed ASSERT returns
    // from this helper only, so the calling test would carry on with its next statement.
    ASSERT_EQ(sequence->WillRunTask(), TaskSourceRunStatus::kAllowedSaturated);
    ThreadPoolTask task = sequence->TakeTask(nullptr);
    std::move(task.task).Run();
    // The result is kept for the caller: true means that tasks remain and the sequence wants to be
    // queued again.
    last_did_process_ = sequence->DidProcessTask(nullptr);
  }

  std::vector<std::string> ran_;
  bool last_did_process_ = false;
};

TEST_F(SequenceTest, TakesTheEarliestOfTheImmediateFrontAndTheDelayedTop) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int64_t>> immediate;  // name, queue time
    // name, queue time, delay, leeway
    std::vector<std::tuple<const char*, int64_t, int64_t, int64_t>> delayed;
    std::vector<std::string> expected;
  };
  // A delayed task competes with queue time + delay + leeway, an immediate one with its queue
  // time. In the leeway case that is 0 + 5 + 10 = 15 against 12, so the immediate task wins
  // although the delayed one could run from 5. Only the front immediate task is compared, hence i9
  // runs before i3 in the last case.
  const Case cases[] = {
      {"a tie goes to the immediate task", {{"i10", 10}}, {{"d10", 5, 5, 0}}, {"i10", "d10"}},
      {"an earlier delayed task goes first", {{"i11", 11}}, {{"d10", 5, 5, 0}}, {"d10", "i11"}},
      {"the delayed latest time includes the leeway",
       {{"i12", 12}},
       {{"d5+10", 0, 5, 10}},
       {"i12", "d5+10"}},
      {"interleaved by time",
       {{"i1", 1}, {"i20", 20}, {"i40", 40}},
       {{"d30", 0, 30, 0}, {"d10", 0, 10, 0}, {"d50", 0, 50, 0}},
       {"i1", "d10", "i20", "d30", "i40", "d50"}},
      {"only delayed tasks", {}, {{"d2", 0, 2, 0}, {"d1", 0, 1, 0}}, {"d1", "d2"}},
      {"only immediate tasks, in posting order",
       {{"i9", 9}, {"i3", 3}},
       {},
       {"i9", "i3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ran_.clear();
    RefPtr<ThreadPoolSequence> sequence =
        MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, nullptr, 0);
    for (const auto& [name, queue_time] : c.immediate) {
      sequence->PushImmediateTask(Immediate(name, queue_time), nullptr);
    }
    for (const auto& [name, queue_time, delay, leeway] : c.delayed) {
      sequence->PushDelayedTask(Delayed(name, queue_time, delay, leeway), nullptr);
    }
    for (size_t i = 0; i < c.expected.size(); ++i) {
      RunNext(sequence.get());
      // DidProcessTask must return true after each task but the last: with two expected tasks it
      // gives true for i = 0 and false for i = 1.
      EXPECT_EQ(last_did_process_, i + 1 < c.expected.size());
    }
    EXPECT_EQ(ran_, c.expected);
    EXPECT_TRUE(sequence->IsEmptyForTesting());
  }
}

TEST_F(SequenceTest, ReadyTimesAndSortKeysFollowTheNextTask) {
  RefPtr<ThreadPoolSequence> sequence =
      MakeRefCounted<ThreadPoolSequence>(TaskTraits{{5, 6, 7, 8, 9}}, nullptr, 1);
  // An empty sequence has a null time in its key. The leading 5 is the first of the trait values
  // and stays the same when tasks arrive.
  EXPECT_EQ(sequence->GetSortKey(), (TaskSourceSortKey{5, 0, TickTime()}));

  // Delayed only: ready from its run time, due by run time + leeway.
  sequence->PushDelayedTask(Delayed("d", 100, 50, 10), nullptr);
  // The run time is 100 + 50 = 150 and the latest time 150 + 10 = 160. Sorting uses the latest
  // time, while readiness uses the run time, so the sequence is ready at 150 but sorts by 160.
  EXPECT_EQ(sequence->GetDelayedSortKey(), At(160));
  EXPECT_EQ(sequence->GetSortKey(), (TaskSourceSortKey{5, 0, At(160)}));
  EXPECT_EQ(sequence->earliest_ready_time(), At(150));
  EXPECT_FALSE(sequence->HasReadyTasks(At(149)));
  EXPECT_TRUE(sequence->HasReadyTasks(At(150)));

  // An immediate task makes the sequence ready now; the latest ready time
  // is the earlier of its queue time and the delayed latest time.
  sequence->PushImmediateTask(Immediate("i", 200), nullptr);
  EXPECT_EQ(sequence->earliest_ready_time(), TickTime());
  EXPECT_TRUE(sequence->HasReadyTasks(At(0)));
  EXPECT_EQ(sequence->GetDelayedSortKey(), At(160));

  // Taking the delayed task leaves the immediate one.
  RunNext(sequence.get());
  EXPECT_EQ(ran_, (std::vector<std::string>{"d"}));
  EXPECT_EQ(sequence->GetDelayedSortKey(), At(200));
  EXPECT_EQ(sequence->earliest_ready_time(), TickTime());

  // A later delayed task behind the immediate one.
  sequence->PushDelayedTask(Delayed("d2", 0, 300, 0), nullptr);
  EXPECT_EQ(sequence->GetDelayedSortKey(), At(200));
  RunNext(sequence.get());
  // With "i" gone only d2 is left. Its leeway is zero, so its ready time and its latest time are
  // both 0 + 300.
  EXPECT_EQ(sequence->GetDelayedSortKey(), At(300));
  EXPECT_EQ(sequence->earliest_ready_time(), At(300));
  EXPECT_EQ(sequence->GetRemainingConcurrency(), 1u);
}

TEST_F(SequenceTest, WorkerAndImmediateMarksDriveWhenTheSequenceIsQueued) {
  RefPtr<ThreadPoolSequence> sequence =
      MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, nullptr, 0);

  // Delayed pushes ask for the delayed queue while the new task is the
  // earliest one.
  EXPECT_TRUE(sequence->PushDelayedTask(Delayed("d50", 0, 50), nullptr));
  EXPECT_FALSE(sequence->PushDelayedTask(Delayed("d60", 0, 60), nullptr));
  EXPECT_TRUE(sequence->PushDelayedTask(Delayed("d40", 0, 40), nullptr));
  EXPECT_FALSE(sequence->is_immediate());

  // The pool moves it to the immediate queue once.
  EXPECT_TRUE(sequence->OnBecomeReady());
  EXPECT_FALSE(sequence->OnBecomeReady());
  EXPECT_TRUE(sequence->is_immediate());
  // Although d30 is now the earliest delayed task, the push asks for nothing, because the sequence
  // already counts as being in the immediate queue. The immediate push after it returns false for
  // the same reason.
  EXPECT_FALSE(sequence->PushDelayedTask(Delayed("d30", 0, 30), nullptr));
  EXPECT_FALSE(sequence->PushImmediateTask(Immediate("i", 0), nullptr));

  // Not ready at 10: back to the delayed queue, and no longer immediate.
  RunNext(sequence.get());  // the immediate task (queued at 0)
  EXPECT_TRUE(last_did_process_);
  // The remaining delayed tasks are due at 30, 40, 50 and 60, so nothing is ready at 10. Besides
  // returning false, the call clears is_immediate(), which lets a later push ask for the immediate
  // queue again.
  EXPECT_FALSE(sequence->WillReEnqueue(At(10), nullptr));
  EXPECT_FALSE(sequence->is_immediate());
  // Ready at 30.
  EXPECT_TRUE(sequence->WillReEnqueue(At(30), nullptr));

  // An immediate push to a sequence without a worker asks for the
  // immediate queue; with a worker, the worker's DidProcessTask does.
  EXPECT_TRUE(sequence->PushImmediateTask(Immediate("i2", 0), nullptr));
  EXPECT_FALSE(sequence->PushImmediateTask(Immediate("i3", 0), nullptr));
  ASSERT_EQ(sequence->WillRunTask(), TaskSourceRunStatus::kAllowedSaturated);
  EXPECT_TRUE(sequence->HasWorkerForTesting());
  // This takes i2, whose queue time 0 is earlier than the delayed task at 30. It is never run; the
  // sequence only needs DidProcessTask to learn that the worker has finished.
  ThreadPoolTask taken = sequence->TakeTask(nullptr);
  EXPECT_FALSE(sequence->PushImmediateTask(Immediate("i4", 0), nullptr));
  EXPECT_TRUE(sequence->DidProcessTask(nullptr));
  EXPECT_FALSE(sequence->HasWorkerForTesting());

  // Draining everything ends with the sequence unmarked.
  while (!sequence->IsEmptyForTesting()) RunNext(sequence.get());
  EXPECT_FALSE(last_did_process_);
  EXPECT_FALSE(sequence->is_immediate());
  // This push returns true only because the last DidProcessTask cleared the immediate mark. If the
  // mark stayed set, the new task would sit in a sequence that no one queues.
  EXPECT_TRUE(sequence->PushImmediateTask(Immediate("again", 0), nullptr));
}

TEST_F(SequenceTest, TransactionsHoldTheLockAcrossOperations) {
  RefPtr<ThreadPoolSequence> sequence =
      MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, nullptr, 0);
  {
    TaskSourceTransaction transaction(sequence.get());
    // Both pushes run under the lock the transaction took. Passing nullptr here would make the
    // sequence try to take the lock this thread already holds.
    EXPECT_TRUE(sequence->PushImmediateTask(Immediate("a", 1), &transaction));
    sequence->PushImmediateTask(Immediate("b", 2), &transaction);
  }
  ASSERT_EQ(sequence->WillRunTask(), TaskSourceRunStatus::kAllowedSaturated);
  // Another thread's operation blocks while a transaction is open.
  std::atomic<bool> took{false};
  // Declared outside the block below so that the join comes after the transaction has ended.
  // Joining while the transaction is open would deadlock, since the other thread waits for that
  // same lock.
  std::thread other;
  {
    TaskSourceTransaction transaction(sequence.get());
    ThreadPoolTask first = sequence->TakeTask(&transaction);
    other = std::thread([&] {
      // With nullptr the call needs the lock for itself, so it waits for the transaction above. It
      // returns true because "b" is still in the sequence.
      EXPECT_TRUE(sequence->DidProcessTask(nullptr));
      took = true;
    });
    // The other thread cannot finish before the transaction ends; the
    // check below is a property of the lock, not of timing.
    EXPECT_FALSE(took.load());
    std::move(first.task).Run();
  }
  other.join();
  EXPECT_TRUE(took.load());
  EXPECT_EQ(ran_, (std::vector<std::string>{"a"}));
}

TEST(SequenceDeathTest, AnotherSourcesTransactionOrAnEmptyTakeStopsTheProcess) {
  RefPtr<ThreadPoolSequence> sequence =
      MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, nullptr, 0);
  RefPtr<ThreadPoolSequence> other = MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, nullptr, 0);
  // Each death statement runs in a child process, so the sequence in this process stays empty and
  // unlocked for the checks that follow.
  EXPECT_DEATH(
      {
        TaskSourceTransaction transaction(other.get());
        sequence->TakeTask(&transaction);
      },
      "a task source was given another source's transaction");
  EXPECT_DEATH(sequence->TakeTask(nullptr), "a task was taken from an empty sequence");
  // The delay of 5 gives the task the run time 1 + 5 = 6. A run time that is not null marks it as
  // delayed, whichever push function receives it.
  EXPECT_DEATH(sequence->PushImmediateTask(ThreadPoolTask(FROM_HERE, OnceClosure(), At(1),
                                                          Us(5), TimeSpan(), 0),
                                           nullptr),
               "a delayed task was pushed as an immediate one");
}

TEST_F(SequenceTest, ExecutionEnvironmentByExecutionMode) {
  int destroyed = 0;
  RefPtr<CountingRunner> runner = MakeRefCounted<CountingRunner>(&destroyed);
  struct Case {
    int32_t execution_mode;
    bool single_thread;
  };
  // Only mode 2 hands the runner out as a single-thread runner; the other modes tested give it as
  // a sequenced runner. One of the two fields is null in each case.
  const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, false}};
  SequenceToken previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "execution mode " << c.execution_mode);
    RefPtr<ThreadPoolSequence> sequence =
        MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, runner.get(), c.execution_mode);
    EXPECT_EQ(sequence->execution_mode(), c.execution_mode);
    const TaskSourceExecutionEnvironment environment = sequence->GetExecutionEnvironment();
    EXPECT_TRUE(environment.token.IsValid());
    EXPECT_TRUE(environment.token == sequence->token());
    // Every sequence gets a token of its own. The first round compares against a default token,
    // later rounds against the token of the sequence before.
    EXPECT_FALSE(environment.token == previous);
    previous = environment.token;
    ASSERT_NE(environment.sequence_local_storage.get(), nullptr);
    // Asking twice must give the same storage object, otherwise values stored by one task would be
    // lost to the next task of the sequence.
    EXPECT_EQ(environment.sequence_local_storage.get(),
              sequence->GetExecutionEnvironment().sequence_local_storage.get());
    if (c.single_thread) {
      EXPECT_EQ(environment.single_thread_task_runner.get(), runner.get());
      EXPECT_EQ(environment.sequenced_task_runner.get(), nullptr);
    } else {
      EXPECT_EQ(environment.single_thread_task_runner.get(), nullptr);
      EXPECT_EQ(environment.sequenced_task_runner.get(), runner.get());
    }
    EXPECT_EQ(sequence->immediate_position(), -1);
    EXPECT_EQ(sequence->delayed_position(), -1);
  }
  EXPECT_EQ(destroyed, 0);
}

TEST_F(SequenceTest, HoldsItsRunnerWhileItHasTasksOrAWorker) {
  int destroyed = 0;
  RefPtr<CountingRunner> runner = MakeRefCounted<CountingRunner>(&destroyed);
  RefPtr<ThreadPoolSequence> sequence =
      MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, runner.get(), 2);
  // The sequence was given the runner but holds no reference while it is empty, so the caller has
  // to keep the runner alive until the first push.
  EXPECT_FALSE(sequence->HoldsRunnerReferenceForTesting());
  sequence->PushImmediateTask(Immediate("a", 0), nullptr);
  sequence->PushImmediateTask(Immediate("b", 0), nullptr);
  EXPECT_TRUE(sequence->HoldsRunnerReferenceForTesting());
  // From here on the sequence's own reference is the only one, so the counter shows exactly when
  // the sequence lets go.
  runner = nullptr;
  EXPECT_EQ(destroyed, 0);

  RunNext(sequence.get());
  EXPECT_TRUE(last_did_process_);
  EXPECT_EQ(destroyed, 0);

  // A push while the worker runs the last task keeps the one reference.
  ASSERT_EQ(sequence->WillRunTask(), TaskSourceRunStatus::kAllowedSaturated);
  // Taking "b" empties the queue, and only the registered worker still justifies the reference. If
  // pushing "c" took a second one, the single release at the end would leave the count at 0
  // instead of 1.
  ThreadPoolTask b = sequence->TakeTask(nullptr);
  sequence->PushImmediateTask(Immediate("c", 0), nullptr);
  EXPECT_TRUE(sequence->DidProcessTask(nullptr));
  RunNext(sequence.get());
  EXPECT_FALSE(last_did_process_);
  EXPECT_EQ(destroyed, 1);  // the empty sequence let go of the last reference
  EXPECT_FALSE(sequence->HoldsRunnerReferenceForTesting());
  // The runner pointer itself is forgotten only with the sequence.
}

TEST_F(SequenceTest, ClearDropsTheRunnerOnlyWithoutAWorker) {
  struct Case {
    bool with_worker;
    int destroyed_after_clear;
  };
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.with_worker ? "with a worker" : "without a worker");
    int destroyed = 0;
    RefPtr<ThreadPoolSequence> sequence;
    {
      // The inner scope drops the test's reference after the pushes, which leaves the sequence as
      // the runner's only owner. The pushes must come first, because an empty sequence holds no
      // reference.
      RefPtr<CountingRunner> runner = MakeRefCounted<CountingRunner>(&destroyed);
      sequence = MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, runner.get(), 1);
      sequence->PushImmediateTask(Immediate("a", 0), nullptr);
      sequence->PushImmediateTask(Immediate("b", 0), nullptr);
    }
    if (c.with_worker) {
      ASSERT_EQ(sequence->WillRunTask(), TaskSourceRunStatus::kAllowedSaturated);
    }
    // Clear empties the sequence in both cases, but a registered worker may still be using the
    // runner. The release then waits for that worker's DidProcessTask, so the count is still 0
    // here and becomes 1 below.
    ThreadPoolTask clearing = sequence->Clear(nullptr);
    EXPECT_EQ(destroyed, c.destroyed_after_clear);
    EXPECT_TRUE(sequence->IsEmptyForTesting());
    if (c.with_worker) {
      // Nothing is left to run, so the result is false: the sequence must not be queued again.
      EXPECT_FALSE(sequence->DidProcessTask(nullptr));
      EXPECT_EQ(destroyed, 1);
    }
  }
}

TEST_F(SequenceTest, DestroyingASequenceWithTasksReleasesItsRunner) {
  int destroyed = 0;
  RefPtr<CountingRunner> runner = MakeRefCounted<CountingRunner>(&destroyed);
  RefPtr<ThreadPoolSequence> sequence =
      MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, runner.get(), 1);
  sequence->PushDelayedTask(Delayed("d", 0, 10), nullptr);
  runner = nullptr;
  EXPECT_EQ(destroyed, 0);
  // The delayed task was never taken, so the sequence still owns its reference. Its destructor has
  // to give that up, or the runner would leak.
  sequence = nullptr;
  EXPECT_EQ(destroyed, 1);
}

// A bound value that logs its name when the task holding it is destroyed.
struct LogsDestruction {
  LogsDestruction(std::string name, std::vector<std::string>* log)
      : name(std::move(name)), log(log) {}
  LogsDestruction(LogsDestruction&& other) noexcept
      : name(std::move(other.name)), log(std::exchange(other.log, nullptr)) {}
  ~LogsDestruction() {
    if (log) log->push_back(name);
  }
  std::string name;
  std::vector<std::string>* log;
};

TEST_F(SequenceTest, ClearHandsTheTasksToATaskThatDestroysThemInOrder) {
  for (const bool run_it : {true, false}) {
    SCOPED_TRACE(run_it ? "run" : "destroyed unrun");
    std::vector<std::string> destroyed;
    RefPtr<ThreadPoolSequence> sequence =
        MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, nullptr, 0);
    auto logged = [&](const char* name) {
      return BindOnce([](LogsDestruction) {}, LogsDestruction(name, &destroyed));
    };
    for (const char* name : {"i1", "i2", "i3"}) {
      sequence->PushImmediateTask(
          ThreadPoolTask(FROM_HERE, logged(name), At(1), TimeSpan(), TimeSpan(), 0), nullptr);
    }
    // Pushed out of order on purpose: the expected log lists them by time, 10, 20, 30, after the
    // immediate tasks in posting order.
    const std::pair<const char*, int64_t> delayed[] = {{"d30", 30}, {"d10", 10}, {"d20", 20}};
    for (const auto& [name, delay] : delayed) {
      sequence->PushDelayedTask(
          ThreadPoolTask(FROM_HERE, logged(name), At(0), Us(delay), TimeSpan(), 0), nullptr);
    }

    ThreadPoolTask clearing = sequence->Clear(nullptr);
    // Nothing is destroyed while the sequence's lock is held.
    EXPECT_TRUE(destroyed.empty());
    EXPECT_TRUE(sequence->IsEmptyForTesting());
    EXPECT_STREQ(clearing.posted_from.function_name(), "Clear");
    EXPECT_STREQ(clearing.posted_from.file_name(), "base\\task\\thread_pool\\sequence.cc");
    EXPECT_EQ(clearing.posted_from.line_number(), 310);
    // The number is the sequence's address cut to 32 bits, so it differs between runs and has to
    // be computed here.
    EXPECT_EQ(clearing.sequence_num,
              static_cast<int32_t>(reinterpret_cast<uintptr_t>(sequence.get())));
    EXPECT_TRUE(clearing.queue_time.is_null());
    EXPECT_FALSE(clearing.is_delayed());
    EXPECT_TRUE(clearing.leeway.is_zero());

    if (run_it) {
      std::move(clearing.task).Run();
    } else {
      // Assigning an empty task destroys the old closure without running it. The tasks it carries
      // must then be destroyed in the same order as when it runs.
      clearing = ThreadPoolTask();
    }
    EXPECT_EQ(destroyed, (std::vector<std::string>{"i1", "i2", "i3", "d10", "d20", "d30"}));
  }
}

// A miniature pool: posters push into one sequence and queue it when the
// push says so; workers run it one task at a time and queue it again when
// DidProcessTask and WillReEnqueue say so.
class MiniPool {
 public:
  explicit MiniPool(ThreadPoolSequence* sequence) : sequence_(sequence), ready_cv_(&lock_) {}

  void Post(ThreadPoolTask task) {
    // The push returns true only if the sequence is neither queued nor held by a worker. Many
    // pushes can therefore share one queue entry, and the worker re-queues the sequence while
    // tasks remain.
    if (sequence_->PushImmediateTask(std::move(task), nullptr)) Enqueue();
  }

  // Runs until Stop; returns how many tasks this worker ran.
  int WorkerLoop() {
    int ran = 0;
    for (;;) {
      {
        AutoLock hold(lock_);
        while (queued_ == 0 && !stopping_) ready_cv_.Wait();
        // The wait ends with an empty queue only when stopping, so entries still queued are worked
        // off before a worker leaves.
        if (queued_ == 0) {
          ready_cv_.Signal();  // hands the stop on to the next waiting worker
          return ran;
        }
        // The pool serves one sequence, so a count is enough for a queue. The lock is released
        // before the task runs; otherwise posters could not enqueue meanwhile.
        --queued_;
      }
      EXPECT_EQ(sequence_->WillRunTask(), TaskSourceRunStatus::kAllowedSaturated);
      ThreadPoolTask task = sequence_->TakeTask(nullptr);
      std::move(task.task).Run();
      ++ran;
      // One transaction covers both calls, so no push can slip in between them. Enqueue then takes
      // lock_ while the sequence's lock is held; no code here takes the two in the opposite order,
      // which would risk a deadlock.
      TaskSourceTransaction transaction(sequence_);
      if (sequence_->DidProcessTask(&transaction) &&
          sequence_->WillReEnqueue(TickTime(), &transaction)) {
        Enqueue();
      }
    }
  }

  void Stop() {
    AutoLock hold(lock_);
    stopping_ = true;
    // Signal wakes a single worker. Each leaving worker signals the next, so one call here is
    // enough to end them all.
    ready_cv_.Signal();
  }

  int max_queued() {
    AutoLock hold(lock_);
    return max_queued_;
  }

 private:
  void Enqueue() {
    AutoLock hold(lock_);
    ++queued_;
    if (queued_ > max_queued_) max_queued_ = queued_;
    ready_cv_.Signal();
  }

  ThreadPoolSequence* const sequence_;
  Lock lock_;
  ConditionVariable ready_cv_;
  int queued_ = 0;
  int max_queued_ = 0;
  bool stopping_ = false;
};

TEST(SequenceThreadsTest, PostsFromManyThreadsRunOneAtATimeInPostingOrder) {
  static constexpr int kPosters = 4;
  static constexpr int kPostsEach = 500;
  static constexpr int kWorkers = 3;

  RefPtr<ThreadPoolSequence> sequence =
      MakeRefCounted<ThreadPoolSequence>(TaskTraits{}, nullptr, 0);
  MiniPool pool(sequence.get());

  struct Shared {
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    // Written only by the task that runs, one at a time.
    std::vector<int> next_expected = std::vector<int>(kPosters, 0);
    std::atomic<int> out_of_order{0};
    WaitableEvent all_ran{WaitableEventResetPolicy::kManual,
                          WaitableEventInitialState::kNotSignaled};
  } shared;

  std::vector<std::thread> workers;
  // Sized before the threads start, so each worker writes its own element and the vector never
  // reallocates under them.
  std::vector<int> ran_by_worker(kWorkers, 0);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] { ran_by_worker[w] = pool.WorkerLoop(); });
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPostsEach; ++i) {
        pool.Post(ThreadPoolTask(
            FROM_HERE,
            BindOnce(
                [](Shared* s, int poster, int index) {
                  // fetch_add returns the value before the addition, so anything but 0 means
                  // another task was between this line and the matching fetch_sub.
                  if (s->running.fetch_add(1) != 0) s->overlaps.fetch_add(1);
                  // Order is checked for each poster separately, since posts of different posters
                  // may interleave freely. If a poster's tasks ran as 0, 2, 1, both 2 and 1 would
                  // be counted as out of order.
                  if (s->next_expected[poster] != index) s->out_of_order.fetch_add(1);
                  s->next_expected[poster] = index + 1;
                  s->running.fetch_sub(1);
                  // The 4 * 500 = 2000th task to finish raises the signal, whichever poster it
                  // came from.
                  if (s->done.fetch_add(1) + 1 == kPosters * kPostsEach) s->all_ran.Signal();
                },
                &shared, p, i),
            TickTime(), TimeSpan(), TimeSpan(), 0));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  // A lost wake-up would leave tasks behind: fail instead of hanging.
  EXPECT_TRUE(shared.all_ran.TimedWait(TimeSpan::FromSeconds(60)));
  pool.Stop();
  // The last task signals before its worker has called DidProcessTask. Only after the joins are
  // the worker totals, the empty sequence and the cleared immediate mark final.
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(shared.done.load(), kPosters * kPostsEach);
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(shared.out_of_order.load(), 0);
  // The sequence is never queued twice at once.
  EXPECT_EQ(pool.max_queued(), 1);
  int total = 0;
  for (int ran : ran_by_worker) total += ran;
  EXPECT_EQ(total, kPosters * kPostsEach);
  EXPECT_TRUE(sequence->IsEmptyForTesting());
  EXPECT_FALSE(sequence->is_immediate());
}

}  // namespace
}  // namespace base
