/*
 * Drives SequenceManagerImpl on the test's own thread and checks run order, pump wake-ups,
 * idle-time work, metrics, trace events and teardown. The fixture builds a manager with one
 * default queue, a test binds a pump to it, posts closures that append to a shared log, spins a
 * RunLoop and then compares the log or the pump's counters. With the manual-clock pump, time moves
 * only when a test, a task or the pump moves it, so expected times are exact. Clock, logs and
 * observers are handed over as raw pointers and must outlive the runs that use them. A few tests
 * leave the fixture for the real clock or a real IO pump, and the last one calls the manager's
 * select, finish and idle steps by hand.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/debug/crash_keys.h"
#include "base/functional/bind.h"
#include "base/metrics/sub_sampler.h"
#include "base/metrics/test/histogram_counts.h"
#include "base/task/current_thread.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/io_handler.h"
#include "base/task/message_pump_default.h"
#include "base/task/message_pump_win.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/run_level_tracker.h"
#include "base/task/sequence_manager/test/manual_clock_message_pump.h"
#include "base/task/test/pipe_pair.h"
#include "base/task/sequence_manager/time_domain.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/test_trace_session.h"
#include "base/time/tick_source.h"
#include "base/trace_event/tracing/proto_decoder.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::ManualClockMessagePump;
using test::ManualTickClock;
using Log = std::vector<std::string>;

constexpr TimeSpan Ms(int64_t ms) { return TimeSpan::FromMilliseconds(ms); }
constexpr TimeSpan Us(int64_t us) { return TimeSpan::FromMicroseconds(us); }

// The entry is appended when the closure runs, not when it is posted, so the log shows run order.
// The log is bound as a raw pointer and written without a lock: it must outlive the closure, and
// the closures must run on the test's thread even when another thread posted them.
OnceClosure Record(Log* log, std::string entry) {
  return BindOnce([](Log* log, const std::string& entry) { log->push_back(entry); }, log,
                  std::move(entry));
}

// A manager with one default queue on a hand-driven clock, bound on the
// test's thread either to a manual-clock pump or to a real default pump.
class SequenceManagerTest : public testing::Test {
 public:
  // `settings` with the test's clock.
  void Create(SequenceManagerSettings settings = SequenceManagerSettings()) {
    // A clock that the caller put into the settings is overwritten here, so the manager and the
    // fixture's clock_ can't drift apart.
    settings.clock = &clock_;
    manager_ = CreateUnboundSequenceManager(std::move(settings));
    // The queue and its runner exist before any pump is bound, which lets a test post between
    // Create() and binding.
    queue_ = manager_->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
    manager_->SetDefaultTaskRunner(queue_->task_runner());
  }
  void BindToManualClockPump() {
    auto pump = std::make_unique<ManualClockMessagePump>(&clock_);
    // The raw pointer is taken before ownership moves to the manager. It stays usable only as long
    // as that manager lives; a test that builds several managers gets a fresh one at each binding.
    pump_ = pump.get();
    manager_->BindToMessagePump(std::move(pump));
  }
  void CreateWithManualClockPump(SequenceManagerSettings settings = SequenceManagerSettings()) {
    Create(std::move(settings));
    BindToManualClockPump();
  }

  RefPtr<SingleThreadTaskRunner> runner() const { return queue_->task_runner(); }

  // Runs every ready task, then returns.
  static void RunUntilIdle() {
    // The quit is asked for before the run starts, so the loop drains what is ready, including
    // tasks posted by those tasks, and ends at its first idle step instead of waiting. Delayed
    // tasks that aren't due yet stay queued for a later run.
    RunLoop run_loop;
    run_loop.QuitWhenIdle();
    run_loop.Run(FROM_HERE);
  }

  // The queue handle goes first so that the queue is unregistered through a manager that still
  // exists. For tests that have already dropped one or both, the matching reset does nothing.
  ~SequenceManagerTest() override {
    queue_.reset();
    manager_.reset();
  }

  // Declared ahead of the manager because the manager keeps a pointer to it: members are destroyed
  // in reverse order, so the clock goes last.
  ManualTickClock clock_;
  std::unique_ptr<SequenceManagerImpl> manager_;
  TaskQueue::Handle queue_;
  // Not owned. It stays null in tests that bind a different pump, so only tests using
  // BindToManualClockPump() may touch it.
  ManualClockMessagePump* pump_ = nullptr;
};

// Settings ---------------------------------------------------------------------

TEST(SequenceManagerSettingsTest, DefaultsBuilderAndMove) {
  SequenceManagerSettings defaults;
  EXPECT_EQ(defaults.message_loop_type, MessagePumpType::kDefault);
  EXPECT_FALSE(defaults.randomised_sampling_enabled);
  EXPECT_EQ(defaults.clock.get(), DefaultTickSource::GetInstance());
  EXPECT_FALSE(defaults.add_queue_time_to_tasks);
  EXPECT_FALSE(defaults.can_run_tasks_by_batches);
  EXPECT_EQ(defaults.priority_settings.priority_count, 1);
  EXPECT_EQ(defaults.priority_settings.default_priority, 0);
  EXPECT_EQ(defaults.priority_settings.proto_priority_converter(0), 5);
  // Priority 7 lies outside the single default priority, yet the converter answers 5 for it just
  // as for 0. The trace event test near the end finds the same 5 in a task's run event.
  EXPECT_EQ(defaults.priority_settings.proto_priority_converter(7), 5);

  ManualTickClock clock;
  SequenceManagerSettings built = SequenceManagerSettings::Builder()
                                      .SetMessagePumpType(MessagePumpType::kIo)
                                      .SetTickClock(&clock)
                                      .SetAddQueueTimeToTasks(true)
                                      .Build();
  EXPECT_EQ(built.message_loop_type, MessagePumpType::kIo);
  EXPECT_TRUE(built.add_queue_time_to_tasks);
  SequenceManagerSettings moved(std::move(built));
  EXPECT_EQ(moved.clock.get(), &clock);
  EXPECT_EQ(built.clock.get(), nullptr);  // moving takes the clock out
  EXPECT_EQ(moved.message_loop_type, MessagePumpType::kIo);
}

TEST(SequenceManagerSettingsTest, CpuTimeSamplingRate) {
  // The cases pin both sides of the boundary: a draw below 0.0001 gives rate 1.0 and 0.0001 itself
  // already gives 0.01. So 0.0000999 maps to 1.0, while everything from there up to 0.9999 maps to
  // 0.01.
  struct Case {
    double draw;
    double rate;
  } cases[] = {{0.0, 1.0}, {0.0000999, 1.0}, {0.0001, 0.01}, {0.5, 0.01}, {0.9999, 0.01}};
  for (const Case& c : cases) {
    EXPECT_EQ(MetricRecordingSettings::SamplingRateForDraw(c.draw), c.rate) << c.draw;
  }
  EXPECT_EQ(MetricRecordingSettings::Create(false).task_sampling_rate_for_recording_cpu_time(), 0);
  // Create(true) makes its own draw, so the test can't know which of the two rates comes back and
  // accepts either. Where thread CPU time isn't supported the rate must be 0 even with sampling
  // on.
  const double on =
      MetricRecordingSettings::Create(true).task_sampling_rate_for_recording_cpu_time();
  if (ThreadCpuTime::IsSupported()) {
    EXPECT_TRUE(on == 0.01 || on == 1.0) << on;
  } else {
    EXPECT_EQ(on, 0);
  }
}

// Running posted tasks -----------------------------------------------------------

TEST_F(SequenceManagerTest, PostedTasksRunInOrderOnTheDefaultPump) {
  Create();
  Log log;
  // Before binding, from the owning thread, then from another thread.
  runner()->PostTask(FROM_HERE, Record(&log, "unbound 1"));
  runner()->PostTask(FROM_HERE, Record(&log, "unbound 2"));
  manager_->BindToMessagePump(std::make_unique<MessagePumpDefault>());
  // Joining before the next post fixes the order across threads: all 50 posts are in the queue
  // before "last" is added. Without the join the indexes checked below would depend on timing.
  std::thread([&] {
    for (int i = 0; i < 50; ++i) runner()->PostTask(FROM_HERE, Record(&log, std::to_string(i)));
  }).join();
  runner()->PostTask(FROM_HERE, Record(&log, "last"));

  RunUntilIdle();

  // Two posts before binding, 50 from the other thread and one at the end make 53, which puts
  // "last" at index 52. The assertion stops the test before a short log could be indexed out of
  // range.
  ASSERT_EQ(log.size(), 53u);
  EXPECT_EQ(log[0], "unbound 1");
  EXPECT_EQ(log[1], "unbound 2");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(log[2 + i], std::to_string(i));
  EXPECT_EQ(log[52], "last");
}

TEST_F(SequenceManagerTest, QuitWhenIdleRunsEveryReadyTaskFirst) {
  CreateWithManualClockPump();
  Log log;
  RunLoop run_loop;
  runner()->PostTask(FROM_HERE,
                     BindOnce(
                         [](RunLoop* run_loop, SingleThreadTaskRunner* runner, Log* log) {
                           // When this task asks to quit, "b" is already queued and "c" is posted
                           // only afterwards. Both must still run, because the request takes
                           // effect at the idle step and not at the end of the current task.
                           log->push_back("a");
                           run_loop->QuitWhenIdle();
                           runner->PostTask(FROM_HERE, Record(log, "c"));
                         },
                         &run_loop, runner().get(), &log));
  runner()->PostTask(FROM_HERE, Record(&log, "b"));
  // An hour away on a clock nobody advances, so it isn't ready. It shows that a pending delayed
  // task neither holds the loop open nor gets run by the quit.
  runner()->PostDelayedTask(FROM_HERE, Record(&log, "an hour later"), TimeSpan::FromSeconds(3600));
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(log, (Log{"a", "b", "c"}));
}

TEST_F(SequenceManagerTest, QuitInsideATaskEndsTheBatch) {
  CreateWithManualClockPump();
  // A batch of five has room for all three tasks in one go, so if "second" and "third" don't run,
  // it is the quit that stopped them and not the batch limit.
  manager_->SetWorkBatchSize(5);
  Log log;
  RunLoop run_loop;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](RunLoop* run_loop, Log* log) {
                                      log->push_back("quits");
                                      run_loop->Quit();
                                    },
                                    &run_loop, &log));
  runner()->PostTask(FROM_HERE, Record(&log, "second"));
  runner()->PostTask(FROM_HERE, Record(&log, "third"));
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(log, (Log{"quits"}));
  // The pump's last answer must name no further work, although two tasks are still queued: a loop
  // that has quit doesn't ask to be called again. The emptiness check guards the back() on the
  // next line.
  ASSERT_FALSE(pump_->do_work_answers().empty());
  EXPECT_TRUE(pump_->do_work_answers().back().delayed_run_time.is_max());

  // The quit belonged to the first loop only. The two tasks it left behind stay queued in order
  // and run in the next loop.
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"quits", "second", "third"}));
}

// Work deduplication ---------------------------------------------------------------

TEST_F(SequenceManagerTest, APostBeforeBindingWakesThePumpOnceAtBinding) {
  Create();
  Log log;
  runner()->PostTask(FROM_HERE, Record(&log, "early"));
  runner()->PostTask(FROM_HERE, Record(&log, "early 2"));
  BindToManualClockPump();
  // Two tasks were waiting, but binding owes the pump a single wake-up, not one for each task.
  EXPECT_EQ(pump_->schedule_work_count(), 1);
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"early", "early 2"}));
  // Still 1 after the run: draining both tasks needed no further wake-up.
  EXPECT_EQ(pump_->schedule_work_count(), 1);
}

TEST_F(SequenceManagerTest, OnlyThePostThatFindsTheThreadIdleWakesThePump) {
  CreateWithManualClockPump();
  EXPECT_EQ(pump_->schedule_work_count(), 0);
  Log log;
  runner()->PostTask(FROM_HERE, Record(&log, "1"));
  EXPECT_EQ(pump_->schedule_work_count(), 1);
  runner()->PostTask(FROM_HERE, Record(&log, "2"));  // the queue is not empty
  // A post from another thread follows the same rule as one from the owning thread. The queue
  // already holds work and a wake-up is on its way, so the count stays at 1.
  std::thread([&] { runner()->PostTask(FROM_HERE, Record(&log, "3")); }).join();
  EXPECT_EQ(pump_->schedule_work_count(), 1);
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"1", "2", "3"}));
}

// A wake-up the pump refused leaves the thread asleep with work pending;
// the posts after it find the queue non-empty, yet each must wake again
// until one gets through.
TEST_F(SequenceManagerTest, AFailedWakeUpIsRetriedByTheNextPosts) {
  CreateWithManualClockPump();
  Log log;
  // The counter includes refused calls. The trace is: posts "1" and "2" are refused (counts 1 and
  // 2), "3" gets through (count 3), and "4" finds a wake-up already delivered and makes no call.
  pump_->RefuseWakeUps(2);
  runner()->PostTask(FROM_HERE, Record(&log, "1"));
  EXPECT_EQ(pump_->schedule_work_count(), 1);
  EXPECT_TRUE(manager_->IsWakeUpOwed());
  std::thread([&] { runner()->PostTask(FROM_HERE, Record(&log, "2")); }).join();
  EXPECT_EQ(pump_->schedule_work_count(), 2);  // refused again
  runner()->PostTask(FROM_HERE, Record(&log, "3"));
  EXPECT_EQ(pump_->schedule_work_count(), 3);  // delivered
  EXPECT_FALSE(manager_->IsWakeUpOwed());
  runner()->PostTask(FROM_HERE, Record(&log, "4"));
  EXPECT_EQ(pump_->schedule_work_count(), 3);  // back to one wake-up per idle period
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"1", "2", "3", "4"}));
}

TEST_F(SequenceManagerTest, PostsWhileATaskRunsCostNoPumpCall) {
  CreateWithManualClockPump();
  Log log;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](SingleThreadTaskRunner* runner, Log* log) {
                                      log->push_back("busy");
                                      runner->PostTask(FROM_HERE, Record(log, "from the task"));
                                      // Capturing by reference is fine because the join keeps the
                                      // task's parameters alive until the thread has finished. It
                                      // also guarantees that both posts arrive while the task is
                                      // still running, which is the state under test.
                                      std::thread([&] {
                                        runner->PostTask(FROM_HERE, Record(log, "other thread"));
                                        runner->PostTask(FROM_HERE, Record(log, "other thread 2"));
                                      }).join();
                                    },
                                    runner().get(), &log));
  // Read after the outer post, so the wake-up which that post caused is part of the baseline and
  // only calls made during the run would show up.
  const int32_t before = pump_->schedule_work_count();
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"busy", "from the task", "other thread", "other thread 2"}));
  EXPECT_EQ(pump_->schedule_work_count(), before);
  EXPECT_EQ(pump_->wait_count(), 0);  // the next task ran without sleeping
}

// Nested loops and non-nestable tasks ------------------------------------------------------

class RecordingNestingObserver : public SequenceManagerObserver {
 public:
  // Writes to the same log as the tasks, so nested-loop notifications and task entries can be
  // compared in one sequence.
  explicit RecordingNestingObserver(Log* log) : log_(log) {}
  void OnBeginNestedRunLoop() override { log_->push_back("begin nested"); }
  void OnExitNestedRunLoop() override { log_->push_back("exit nested"); }

 private:
  Log* log_;
};

TEST_F(SequenceManagerTest, ADefaultNestedLoopRunsNoApplicationTasks) {
  Create();
  manager_->BindToMessagePump(std::make_unique<MessagePumpDefault>());
  Log log;
  RecordingNestingObserver observer(&log);
  // The manager keeps a pointer to this local, so the test clears it again before returning; the
  // fixture's manager lives longer than the observer.
  manager_->SetObserver(&observer);
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](SingleThreadTaskRunner* runner, SequenceManagerImpl* manager, Log* log) {
            runner->PostTask(FROM_HERE, Record(log, "posted"));
            // A loop of the default type doesn't admit application tasks. "posted" is ready at
            // this point, but the nested loop treats itself as idle and quits, and the task runs
            // only once the outer task has returned.
            RunLoop nested;
            nested.QuitWhenIdle();
            nested.Run(FROM_HERE);
            log->push_back("depth " + std::to_string(manager->nesting_depth_for_testing()));
          },
          runner().get(), manager_.get(), &log));
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"begin nested", "exit nested", "depth 0", "posted"}));
  manager_->SetObserver(nullptr);
}

// Collects queue times in the order the tasks start, so a test can tell by index which task a time
// belongs to. The times are set only if the manager was created with add_queue_time_to_tasks.
class QueueTimeObserver : public TaskQueue::TaskObserver {
 public:
  void WillProcessTask(const Task& task, bool /*was_blocked_or_low_priority*/) override {
    queue_times.push_back(task.queue_time);
  }
  void DidProcessTask(const Task& /*task*/) override {}
  std::vector<TickTime> queue_times;
};

TEST_F(SequenceManagerTest, NonNestableTasksWaitForTheOutermostNestedLoopToExit) {
  CreateWithManualClockPump(
      SequenceManagerSettings::Builder().SetAddQueueTimeToTasks(true).Build());
  Log log;
  QueueTimeObserver queue_times;
  manager_->AddTaskObserver(&queue_times);
  const TickTime posted_at = clock_.now();
  TickTime exit_time;
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](SequenceManagerTest* test, Log* log, TickTime* exit_time) {
            SingleThreadTaskRunner* runner = test->runner().get();
            log->push_back("outer");
            // Posted ahead of the nestable task, so the nested loop meets it first and has to put
            // it aside. That is why the nestable task finds a deferred count of 1; the second
            // non-nestable task is still behind it in the queue at that moment.
            runner->PostNonNestableDelayedTask(FROM_HERE, Record(log, "non-nestable 1"),
                                               TimeSpan());
            runner->PostTask(
                FROM_HERE,
                BindOnce(
                    [](SequenceManagerTest* test, Log* log) {
                      log->push_back("nestable");
                      log->push_back(
                          "deferred " +
                          std::to_string(
                              test->manager_->deferred_non_nestable_task_count_for_testing()));
                      test->clock_.Advance(Ms(3));
                    },
                    test, log));
            runner->PostNonNestableDelayedTask(FROM_HERE, Record(log, "non-nestable 2"),
                                               TimeSpan());
            test->clock_.Advance(Ms(5));
            // The type matters: with the default type the nestable task wouldn't run in here
            // either, and nothing would be deferred.
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            nested.QuitWhenIdle();
            nested.Run(FROM_HERE);
            *exit_time = test->clock_.now();
            // By the time Run() returns the deferred tasks have left the deferred list and are
            // back in line. This is why the task posted just below ends up behind both of them.
            log->push_back(
                "deferred " +
                std::to_string(test->manager_->deferred_non_nestable_task_count_for_testing()));
            runner->PostTask(FROM_HERE, Record(log, "posted after"));
          },
          this, &log, &exit_time));
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"outer", "nestable", "deferred 1", "deferred 0", "non-nestable 1",
                      "non-nestable 2", "posted after"}));
  // outer, nestable, the two deferred tasks (queue time reset to the exit),
  // and the one posted after.
  ASSERT_EQ(queue_times.queue_times.size(), 5u);
  // With T as the posting time, the outer task moves the clock to T+5 ms and the nestable one to
  // T+8 ms, where the nested loop exits. Indexes 2 and 3 are the deferred tasks and carry T+8 ms,
  // not the T at which they were posted.
  EXPECT_EQ(queue_times.queue_times[0], posted_at);
  EXPECT_EQ(queue_times.queue_times[2], exit_time);
  EXPECT_EQ(queue_times.queue_times[3], exit_time);
  EXPECT_EQ(exit_time, posted_at + Ms(8));
  manager_->RemoveTaskObserver(&queue_times);
}

TEST_F(SequenceManagerTest, AQueueUnregisteredInANestedLoopIsFreedAfterTheOutermostTask) {
  CreateWithManualClockPump();
  TaskQueue::Handle second = manager_->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
  // Held separately because the handle is reset during the test; the runner has to outlive it so
  // that posting to a dead queue can be tried at the end.
  RefPtr<SingleThreadTaskRunner> second_runner = second->task_runner();
  Log log;
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](SequenceManagerTest* test, TaskQueue::Handle* second, Log* log) {
            // The reset runs as a task inside the nested loop, while the outer task is still on
            // the stack. The queue is unregistered at once but has to be kept until that outer
            // task is done.
            test->runner()->PostTask(
                FROM_HERE, BindOnce([](TaskQueue::Handle* second) { second->reset(); }, second));
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            nested.QuitWhenIdle();
            nested.Run(FROM_HERE);
            // One queue is waiting for deletion here even though the nested loop has ended:
            // leaving the nested loop isn't enough, the outermost task must finish too.
            log->push_back("to delete " +
                           std::to_string(test->manager_->queues_to_delete_count_for_testing()));
          },
          this, &second, &log));
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"to delete 1"}));
  EXPECT_EQ(manager_->queues_to_delete_count_for_testing(), 0u);
  // Only the default queue is left. A post through the kept runner is now turned down with false,
  // so "refused" never reaches the log.
  EXPECT_EQ(manager_->active_queue_count_for_testing(), 1u);
  EXPECT_FALSE(second_runner->PostTask(FROM_HERE, Record(&log, "refused")));
}

// Cancellation -------------------------------------------------------------------

class CancellingObserver : public TaskQueue::TaskObserver {
 public:
  // Cancels from inside the notification that comes after a task has been picked and before it
  // runs, the latest point at which a handle can still be dropped in time.
  explicit CancellingObserver(Log* log) : log_(log) {}
  void WillProcessTask(const Task& /*task*/, bool /*was_blocked_or_low_priority*/) override {
    log_->push_back("will");
    handle = DelayedTaskHandle();  // dropped after the task was selected
  }
  void DidProcessTask(const Task& /*task*/) override { log_->push_back("did"); }
  DelayedTaskHandle handle;

 private:
  Log* log_;
};

TEST_F(SequenceManagerTest, ATaskCancelledAfterSelectionRunsAsANoOpAndIsObserved) {
  CreateWithManualClockPump();
  Log log;
  CancellingObserver observer(&log);
  manager_->AddTaskObserver(&observer);
  // The handle is stored in the observer before the run, as dropping it is what cancels the task.
  // The expected log then has no "ran", yet both notifications arrive, so observers still see
  // matched pairs for a task that turned into a no-op.
  observer.handle = runner()->PostCancelableDelayedTask(FROM_HERE, Record(&log, "ran"), TimeSpan());
  ASSERT_TRUE(observer.handle.IsValid());
  RunUntilIdle();
  EXPECT_EQ(log, (Log{"will", "did"}));
  manager_->RemoveTaskObserver(&observer);
}

// Wake-ups -----------------------------------------------------------------------

TEST_F(SequenceManagerTest, PendingWakeUpTable) {
  CreateWithManualClockPump();
  // A new LazyNow for each query. One that had already read the clock would go on answering with
  // the old time after the clock is advanced below.
  auto pending = [&](SelectTaskOption option) {
    LazyNow lazy_now(&clock_);
    return manager_->GetPendingWakeUp(lazy_now, option);
  };
  // No task at all gives no wake-up, which is different from an immediate one.
  EXPECT_FALSE(pending(SelectTaskOption::kDefault));

  const TickTime start = clock_.now();
  Log log;
  runner()->PostDelayedTask(FROM_HERE, Record(&log, "delayed"), Ms(5));
  // The bound thread is idle, so the new wake-up reaches the pump at once.
  ASSERT_EQ(pump_->schedule_delayed_work_count(), 1);
  EXPECT_EQ(pump_->delayed_work_requests()[0].delayed_run_time, start + Ms(5));
  EXPECT_EQ(pump_->delayed_work_requests()[0].recent_now, start);

  std::optional<WakeUp> wake_up = pending(SelectTaskOption::kDefault);
  ASSERT_TRUE(wake_up);
  EXPECT_EQ(wake_up->time, start + Ms(5));
  // With delayed tasks skipped, a queue that holds nothing but a delayed task counts as empty.
  EXPECT_FALSE(pending(SelectTaskOption::kSkipDelayedTask));

  clock_.Advance(Ms(5));  // overdue: run now
  wake_up = pending(SelectTaskOption::kDefault);
  ASSERT_TRUE(wake_up);
  EXPECT_TRUE(wake_up->is_immediate());

  runner()->PostTask(FROM_HERE, Record(&log, "immediate"));
  // The immediate task is reported even when delayed ones are skipped, so the option hides delayed
  // work only.
  wake_up = pending(SelectTaskOption::kSkipDelayedTask);
  ASSERT_TRUE(wake_up);
  EXPECT_TRUE(wake_up->is_immediate());
}

TEST_F(SequenceManagerTest, NextWakeUpIsCappedAtADayAndPreciseHasNoLeeway) {
  // A three-day delay must lead to a wait of one day, with the task still pending after it. Of the
  // 20 ms cases, only "prefer early" moves the wait forward, by exactly the leeway; "precise"
  // keeps the time and reports zero leeway. The leeway is read from GetDefaultLeeway() so the
  // table follows that value.
  struct Case {
    const char* name;
    TimeSpan delay;
    DelayPolicy policy;
    TimeSpan expected_wait;
    TimeSpan expected_leeway;
  } cases[] = {
      {"three days", TimeSpan::FromDays(3), DelayPolicy::kFlexibleNoSooner, TimeSpan::FromDays(1),
       GetDefaultLeeway()},
      {"precise", Ms(20), DelayPolicy::kPrecise, Ms(20), TimeSpan()},
      {"no sooner", Ms(20), DelayPolicy::kFlexibleNoSooner, Ms(20), GetDefaultLeeway()},
      {"prefer early", Ms(20), DelayPolicy::kFlexiblePreferEarly, Ms(20) - GetDefaultLeeway(),
       GetDefaultLeeway()},
  };
  for (const Case& c : cases) {
    CreateWithManualClockPump();
    Log log;
    const TickTime start = clock_.now();
    runner()->PostDelayedTaskAt(FROM_HERE, Record(&log, "delayed"), start + c.delay, c.policy);
    std::optional<NextWorkInfo> first_wait;
    // Answering false ends the run at its first wait without the clock having moved. One
    // NextWorkInfo is therefore captured per case and the delayed task doesn't get to run.
    pump_->set_wait_hook([&](const NextWorkInfo& info) {
      first_wait = info;
      return false;
    });
    // No quit is requested: a loop told to quit when idle would leave before reaching the wait
    // that the hook has to see.
    RunLoop().Run(FROM_HERE);
    ASSERT_TRUE(first_wait) << c.name;
    EXPECT_EQ(first_wait->delayed_run_time, start + c.expected_wait) << c.name;
    EXPECT_EQ(first_wait->leeway, c.expected_leeway) << c.name;
    EXPECT_EQ(first_wait->recent_now, start) << c.name;
    EXPECT_TRUE(log.empty()) << c.name;
    // Each case needs a manager with no leftover task, otherwise the previous case's wake-up could
    // be the first one. The handle again goes before the manager.
    queue_.reset();
    manager_.reset();
  }
}

TEST_F(SequenceManagerTest, DelayedTasksRunAtTheirTimeAndNotBefore) {
  CreateWithManualClockPump();
  const TickTime start = clock_.now();
  std::vector<std::pair<std::string, TimeSpan>> ran;
  auto record_time = [&](const char* name) {
    return BindOnce(
        [](std::vector<std::pair<std::string, TimeSpan>>* ran, ManualTickClock* clock,
           TickTime start, const char* name) { ran->emplace_back(name, clock->now() - start); },
        &ran, &clock_, start, name);
  };
  // Posted out of time order on purpose. The log must come out as 5, 10, 20 ms, and each offset
  // must match its delay exactly, as the pump moves the manual clock to the wake-up time.
  runner()->PostDelayedTask(FROM_HERE, record_time("10 ms"), Ms(10));
  runner()->PostDelayedTask(FROM_HERE, record_time("5 ms"), Ms(5));
  runner()->PostDelayedTask(FROM_HERE, record_time("20 ms"), Ms(20));
  RunLoop run_loop;
  // Shares the 20 ms due time with the last recording task. Quitting at idle, not at once, makes
  // the result independent of which of the two runs first.
  runner()->PostDelayedTask(FROM_HERE, BindOnce(&RunLoop::QuitWhenIdle, &run_loop), Ms(20));
  run_loop.Run(FROM_HERE);
  const std::vector<std::pair<std::string, TimeSpan>> expected = {
      {"5 ms", Ms(5)}, {"10 ms", Ms(10)}, {"20 ms", Ms(20)}};
  EXPECT_EQ(ran, expected);
}

TEST(SequenceManagerRealClockTest, ADelayedTaskNeverRunsEarlyOnTheDefaultPump) {
  // Built without the fixture, since the fixture would put its manual clock into the settings and
  // this test needs real time to pass.
  std::unique_ptr<SequenceManagerImpl> manager = CreateUnboundSequenceManager();
  TaskQueue::Handle queue = manager->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
  manager->SetDefaultTaskRunner(queue->task_runner());
  manager->BindToMessagePump(std::make_unique<MessagePumpDefault>());
  const TickTime posted = TickTime::Now();
  TickTime ran;
  RunLoop run_loop;
  queue->task_runner()->PostDelayedTask(FROM_HERE,
                                        BindOnce(
                                            [](TickTime* ran, RunLoop* run_loop) {
                                              *ran = TickTime::Now();
                                              run_loop->Quit();
                                            },
                                            &ran, &run_loop),
                                        Ms(30));
  run_loop.Run(FROM_HERE);
  // The lower bound is the actual rule: no early run. The upper bound of 5 s is only there to
  // catch a lost wake-up while leaving plenty of room for a slow machine.
  EXPECT_GE(ran - posted, Ms(30));
  EXPECT_LT(ran - posted, TimeSpan::FromSeconds(5));
  queue.reset();
}

TEST_F(SequenceManagerTest, HighResolutionOnlyWhenThePreciseWakeUpIsFirst) {
  CreateWithManualClockPump();
  Log log;
  const TickTime start = clock_.now();
  runner()->PostDelayedTaskAt(FROM_HERE, Record(&log, "precise"), start + Ms(30),
                              DelayPolicy::kPrecise);
  EXPECT_TRUE(manager_->HasPendingHighResolutionTasks());

  // A second queue, so the answer has to come from comparing wake-ups across queues. The precise
  // task stays pending at 30 ms, but since it no longer comes first, high resolution isn't called
  // for.
  TaskQueue::Handle flexible = manager_->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
  // Due at 2 ms, at the latest 18 ms (the default leeway): first.
  flexible->task_runner()->PostDelayedTaskAt(FROM_HERE, Record(&log, "flexible"), start + Ms(2),
                                             DelayPolicy::kFlexibleNoSooner);
  EXPECT_FALSE(manager_->HasPendingHighResolutionTasks());
}

// Memory reclaim ----------------------------------------------------------------

size_t ReclaimCount(const std::vector<base::test::TraceEventRecord>& events) {
  // Reclaiming is observed through its trace event, so the count is meaningful only while a
  // session with the "sequence_manager" category is recording.
  return base::test::EventsNamed(events, "SequenceManagerImpl::MaybeReclaimMemory").size();
}

TEST_F(SequenceManagerTest, ReclaimAtIdleOnAThreadThatOnlyRunsImmediateTasks) {
  CreateWithManualClockPump();
  base::test::TestTraceSession session({"sequence_manager"});
  const TickTime start = clock_.now();
  EXPECT_EQ(manager_->next_time_to_reclaim_memory_for_testing(), start + TimeSpan::FromSeconds(30));
  // The clock moves inside the task, so the time passes while the thread is busy. The idle step
  // that ends the run is then the first moment at which the manager can notice it.
  auto busy_for = [&](TimeSpan span) {
    runner()->PostTask(FROM_HERE,
                       BindOnce([](ManualTickClock* clock, TimeSpan span) { clock->Advance(span); },
                                &clock_, span));
    RunUntilIdle();
  };

  busy_for(TimeSpan::FromSeconds(29));
  EXPECT_EQ(ReclaimCount(session.Read()), 0u);
  // With S as the start, reclaim is due at S+30 s. The 29 s step stays below that; this one
  // reaches S+31 s and triggers it. The next time counts from the actual reclaim, hence 31 + 30 =
  // 61 s and not 60.
  busy_for(TimeSpan::FromSeconds(2));  // 31 s: the first idle moment reclaims
  EXPECT_EQ(ReclaimCount(session.Read()), 1u);
  EXPECT_EQ(manager_->next_time_to_reclaim_memory_for_testing(), start + TimeSpan::FromSeconds(61));
  busy_for(TimeSpan::FromSeconds(29));  // 60 s
  EXPECT_EQ(ReclaimCount(session.Read()), 1u);
  // Reaching S+61 s exactly is enough, so the due time itself is included. Read() returns the
  // events gathered so far, which is why the count goes from 1 to 2 instead of starting over.
  busy_for(TimeSpan::FromSeconds(1));  // 61 s
  EXPECT_EQ(ReclaimCount(session.Read()), 2u);
  EXPECT_FALSE(manager_->memory_reclaim_scheduled_for_testing());
}

TEST_F(SequenceManagerTest, ReclaimSweepsCancelledDelayedTasks) {
  CreateWithManualClockPump();
  // Binding the method to a weak pointer is what lets a closure become cancelled without anybody
  // touching the queue: once the target is gone, the closure knows it has nothing to run on.
  struct Target {
    void Run() {}
    WeakPointerFactory<Target> weak_factory{this};
  };
  auto target = std::make_unique<Target>();
  for (int i = 0; i < 3; ++i) {
    runner()->PostDelayedTask(FROM_HERE,
                              BindOnce(&Target::Run, target->weak_factory.GetWeakPointer()),
                              TimeSpan::FromSeconds(3600 + i));
  }
  EXPECT_EQ(manager_->GetPendingTaskCount(), 3u);
  target.reset();  // the three closures now report themselves cancelled
  // Brings the clock to the reclaim time while all three tasks are still about an hour away. The
  // run thus has nothing to execute and goes to its idle step, so the count can drop from 3 to 0
  // only through the sweep.
  clock_.Advance(TimeSpan::FromSeconds(30));
  RunUntilIdle();
  EXPECT_EQ(manager_->GetPendingTaskCount(), 0u);
}

// Run levels ---------------------------------------------------------------------

int64_t g_fake_cpu_us = 0;
// Replaces real thread CPU time. The value behind it stays 0 throughout, so active intervals show
// no CPU use and the recorded classes don't depend on the machine's speed.
const internal::RunLevelCpuClock kFakeCpuClock = {
    [] { return true; },
    [] { return ThreadCpuTime::FromMicroseconds(g_fake_cpu_us); },
};

constexpr const char* kRunLevelHistograms[] = {
    "Scheduling.ThreadController.IdleDuration",
    "Scheduling.ThreadController.ActiveIntervalDuration",
    "Scheduling.ThreadController.ActiveIntervalOffCpuDuration",
    "Scheduling.ThreadController.ActiveIntervalOnCpuDuration",
    "Scheduling.ThreadController.ActiveIntervalOnCpuPercentage",
};
constexpr const char* kRunLevelClasses[] = {"Any", "Short", "Medium"};

// Histograms form the outer loop and classes the inner one, which gives 5 x 3 = 15 totals. The
// expected table in the test relies on this layout, one row of three per histogram.
std::vector<int32_t> RunLevelTotals() {
  std::vector<int32_t> totals;
  for (const char* name : kRunLevelHistograms) {
    for (const char* klass : kRunLevelClasses) {
      totals.push_back(base::test::HistogramTotalCount(std::string(name) + "." + klass + ".Other"));
    }
  }
  return totals;
}

TEST_F(SequenceManagerTest, RunLevelsRecordSampledActiveAndIdleIntervals) {
  // Sampling normally skips most intervals at random; forcing it makes the counts predictable.
  // This and the fake CPU clock are process-wide settings, so they are switched back at the end of
  // the test.
  SubSampler::SetAlwaysSampleForTesting(true);
  internal::SetRunLevelCpuClockForTesting(&kFakeCpuClock);
  CreateWithManualClockPump();
  // Histograms accumulate over the whole process, including other tests, so only the difference
  // between two readings says something about this run.
  const std::vector<int32_t> before = RunLevelTotals();

  // Active from the start of the run until its first idle step (0 us),
  // idle 150 ms, then active 50 ms for one task.
  RunLoop run_loop;
  int waits = 0;
  // Reached when the thread would go to sleep. The first call stands in for the sleep: it lets 150
  // ms pass and supplies the task that ends the idle period. A second call means that the quit
  // requested by that task was lost.
  pump_->set_wait_hook([&](const NextWorkInfo&) {
    if (++waits > 1) {
      ADD_FAILURE() << "the run should have quit at its second idle step";
      return false;
    }
    clock_.Advance(Ms(150));
    runner()->PostTask(FROM_HERE, BindOnce(
                                      [](ManualTickClock* clock, RunLoop* run_loop) {
                                        clock->Advance(Ms(50));
                                        run_loop->QuitWhenIdle();
                                      },
                                      &clock_, &run_loop));
    // True keeps the run going, so the task just posted gets executed; false would end the run
    // here.
    return true;
  });
  run_loop.Run(FROM_HERE);

  const std::vector<int32_t> after = RunLevelTotals();
  std::vector<int32_t> delta(after.size());
  for (size_t i = 0; i < after.size(); ++i) delta[i] = after[i] - before[i];
  // Per histogram: Any, Short, Medium. The idle period of 150 ms is only
  // "Any"; of the two active intervals one is short and one medium.
  const std::vector<int32_t> expected = {1, 0, 0,   // IdleDuration
                                         2, 1, 1,   // ActiveIntervalDuration
                                         2, 1, 1,   // ActiveIntervalOffCpuDuration
                                         2, 1, 1,   // ActiveIntervalOnCpuDuration
                                         2, 1, 1};  // ActiveIntervalOnCpuPercentage
  EXPECT_EQ(delta, expected);

  // Back to the defaults, or later tests in the same process would run with a frozen CPU clock and
  // forced sampling.
  internal::SetRunLevelCpuClockForTesting(nullptr);
  SubSampler::SetAlwaysSampleForTesting(false);
}

// Timing, task-time observers and long tasks ----------------------------------------------

class RecordingTaskTimeObserver : public TaskTimeObserver {
 public:
  void WillProcessTask(TickTime start_time) override { starts.push_back(start_time); }
  // Durations are taken from the two times passed in, not from a clock read here, so they show
  // what the manager itself measured.
  void DidProcessTask(TickTime start_time, TickTime end_time) override {
    durations.push_back(end_time - start_time);
  }
  std::vector<TickTime> starts;
  std::vector<TimeSpan> durations;
};

TEST_F(SequenceManagerTest, TaskTimeObserversAndLongTasksAtTheOutermostLevel) {
  CreateWithManualClockPump();
  RecordingTaskTimeObserver observer;
  manager_->AddTaskTimeObserver(&observer);
  base::test::TestTraceSession session({"fyrel"});
  auto busy_for = [&](TimeSpan span) {
    return BindOnce([](ManualTickClock* clock, TimeSpan span) { clock->Advance(span); }, &clock_,
                    span);
  };
  // The limit is strict: 50,000 us gives no event, while 50,001 us gives one with a duration of
  // 0.050001. The annotation is in seconds, whereas the observer is handed time values.
  runner()->PostTask(FROM_HERE, busy_for(Us(50000)));  // exactly the threshold: no event
  runner()->PostTask(FROM_HERE, busy_for(Us(50001)));
  // A nested task records nothing; its outer task does.
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](SingleThreadTaskRunner* runner, ManualTickClock* clock) {
            runner->PostTask(
                FROM_HERE,
                BindOnce([](ManualTickClock* clock) { clock->Advance(Us(60000)); }, clock));
            // The nested loop must allow tasks, or the 60 ms would pass only after the outer task
            // had ended and would count as a task of its own.
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            nested.QuitWhenIdle();
            nested.Run(FROM_HERE);
          },
          runner().get(), &clock_));
  RunUntilIdle();

  // Four tasks ran but three were reported. The third entry belongs to the outer task, whose 60 ms
  // is the time its nested task spent.
  EXPECT_EQ(observer.durations, (std::vector<TimeSpan>{Us(50000), Us(50001), Us(60000)}));
  EXPECT_EQ(observer.starts.size(), 3u);
  std::vector<double> long_tasks;
  for (const base::test::TraceEventRecord& event :
       base::test::EventsNamed(session.Stop(), "LongTask")) {
    const base::test::DebugAnnotationRecord* duration = event.FindAnnotation("duration");
    ASSERT_TRUE(duration && duration->double_value);
    long_tasks.push_back(*duration->double_value);
  }
  EXPECT_EQ(long_tasks, (std::vector<double>{0.050001, 0.06}));
  manager_->RemoveTaskTimeObserver(&observer);
}

TEST_F(SequenceManagerTest, ThreadTimeIsSampledOnlyWithRandomisedSampling) {
  // Sampling is forced in both passes, so the setting alone can make the difference: with it off,
  // no thread time may appear even for a task that would be sampled.
  for (const bool sampling : {false, true}) {
    SubSampler::SetAlwaysSampleForTesting(true);
    CreateWithManualClockPump(
        SequenceManagerSettings::Builder().SetRandomisedSamplingEnabled(sampling).Build());
    std::vector<bool> has_thread_time;
    queue_->SetOnTaskStartedHandler(BindRepeating(
        [](std::vector<bool>* has_thread_time, const Task&, const TaskTiming& timing) {
          has_thread_time->push_back(timing.has_thread_time());
        },
        &has_thread_time));
    runner()->PostTask(FROM_HERE, BindOnce([] {}));
    RunUntilIdle();
    // Also asks the manager's own settings, because on a system without thread CPU time the rate
    // is 0 and no timing can carry a thread time even with sampling enabled.
    const bool expected =
        sampling && manager_->GetMetricRecordingSettings().records_cpu_time_for_some_tasks();
    EXPECT_EQ(has_thread_time, (std::vector<bool>{expected})) << sampling;
    SubSampler::SetAlwaysSampleForTesting(false);
    // The handler on the queue holds a pointer to this pass's vector, so queue and manager are
    // dropped before the vector goes out of scope. The next pass then starts with new ones.
    queue_.reset();
    manager_.reset();
  }
}

// Queries, snapshots, crash keys, time domain ------------------------------------------------

TEST_F(SequenceManagerTest, QueriesAroundTasks) {
  Create();
  TaskQueue::Spec monitored_spec(kDefaultQueueName);
  // Only queues with this flag affect the quiescence answer checked at the end; the default queue
  // is created without it.
  monitored_spec.should_monitor_quiescence = true;
  TaskQueue::Handle monitored = manager_->CreateTaskQueue(monitored_spec);
  BindToManualClockPump();

  EXPECT_TRUE(manager_->IsIdle());
  // Outside a task there is no current runner. The same question is asked again from within a task
  // below.
  EXPECT_EQ(manager_->GetTaskRunnerForCurrentTask(), nullptr);
  EXPECT_EQ(manager_->GetPriorityCount(), 1u);
  EXPECT_EQ(manager_->GetTickClock(), &clock_);

  RefPtr<TaskRunner> seen;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](SequenceManagerImpl* manager, RefPtr<TaskRunner>* seen) {
                                      *seen = manager->GetTaskRunnerForCurrentTask();
                                    },
                                    manager_.get(), &seen));
  runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), TimeSpan::FromSeconds(60));
  EXPECT_FALSE(manager_->IsIdle());
  // The pending count includes the delayed task, while IsIdle() looks only at work that is ready
  // now. After the run, one task is still pending and the manager nevertheless counts as idle.
  EXPECT_EQ(manager_->GetPendingTaskCount(), 2u);
  RunUntilIdle();
  EXPECT_EQ(seen.get(), static_cast<TaskRunner*>(runner().get()));
  EXPECT_TRUE(manager_->IsIdle());  // the delayed task is not due
  EXPECT_EQ(manager_->GetPendingTaskCount(), 1u);

  // True even though a task has just run, since that task was on the unmonitored queue. A task on
  // the monitored queue makes the next answer false, and asking resets the bit, so the answer
  // after that is true again.
  EXPECT_TRUE(manager_->GetAndClearSystemIsQuiescentBit());
  monitored->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  RunUntilIdle();
  EXPECT_FALSE(manager_->GetAndClearSystemIsQuiescentBit());
  EXPECT_TRUE(manager_->GetAndClearSystemIsQuiescentBit());
}

TEST_F(SequenceManagerTest, DescribeAllPendingTasksOfAnIdleManager) {
  CreateWithManualClockPump(
      SequenceManagerSettings::Builder().SetMessagePumpType(MessagePumpType::kIo).Build());
  const std::string json = manager_->DescribeAllPendingTasks();
  // rfind with position 0 can match only at the very start, which makes this a prefix check
  // without searching the whole string.
  EXPECT_EQ(json.rfind("{\"active_queues\":[{", 0), 0u) << json;
  EXPECT_NE(json.find("\"name\":\"DEFAULT_TQ\""), std::string::npos) << json;
  // Compared character by character, so the key order and the empty values are part of what is
  // checked. The middle section with the queue's own details is left out and only its name is
  // looked for.
  const std::string tail =
      "],\"non_waking_wake_up_queue\":{\"name\":\"NonWakingWakeUpQueue\",\"registered_delay_"
      "count\":0},\"queues_to_delete\":[],\"selector\":{\"immediate_starvation_count\":0},"
      "\"time_domain\":{},\"wake_up_queue\":{\"name\":\"DefaultWakeUpQueue\",\"registered_"
      "delay_count\":0}}";
  // Guards the subtraction on the next line: with a JSON shorter than the tail, the unsigned
  // difference would wrap around and substr() would throw.
  ASSERT_GE(json.size(), tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail) << json;
}

class RecordingCrashKeyStore : public CrashKeyStore {
 public:
  CrashKey* Allocate(const char* name, size_t max_value_size) override {
    allocated_name = name;
    allocated_size = max_value_size;
    // The address of a member serves as a non-null key. Nothing is ever read through it, as Set()
    // and Clear() ignore their arguments.
    return reinterpret_cast<CrashKey*>(&allocated_size);
  }
  void Set(CrashKey*, std::string_view) override {}
  void Clear(CrashKey*) override {}
  std::string allocated_name;
  size_t allocated_size = 0;
};

TEST_F(SequenceManagerTest, EnableCrashKeysAllocatesA64ByteKey) {
  CreateWithManualClockPump();
  RecordingCrashKeyStore store;
  // The store is a local, so the previous one is kept and put back as soon as the key has been
  // allocated.
  CrashKeyStore* previous = SetCrashKeyStoreForTesting(&store);
  manager_->EnableCrashKeys("async_stack");
  SetCrashKeyStoreForTesting(previous);
  EXPECT_EQ(store.allocated_name, "async_stack");
  EXPECT_EQ(store.allocated_size, 64u);
  EXPECT_NE(manager_->async_stack_crash_key_for_testing(), nullptr);
}

// Jumps to the next delayed wake-up whenever the thread goes idle.
class FastForwardingTimeDomain : public TimeDomain {
 public:
  explicit FastForwardingTimeDomain(TickTime now) : now_(now) {}
  TickTime NowTicks() const override { return now_; }
  // The manager asks this at its idle step. True means that time has moved and it should look for
  // tasks again; false means there is nothing to jump to and the thread may really go idle.
  bool MaybeFastForwardToWakeUp(std::optional<WakeUp> next_wake_up,
                                bool /*quit_when_idle_requested*/) override {
    ++calls;
    // Without this, a run with no delayed task left would have no time to jump to, and the loop
    // could not come to rest. Such calls are counted as well.
    if (!next_wake_up) return false;
    // Lands exactly on the wake-up time, so a task sees its due time to the microsecond.
    now_ = next_wake_up->time;
    return true;
  }
  const char* GetName() const override { return "FastForwardingTimeDomain"; }
  int calls = 0;

 private:
  TickTime now_;
};

TEST_F(SequenceManagerTest, ATimeDomainDecidesAtTheIdleStep) {
  CreateWithManualClockPump();
  FastForwardingTimeDomain domain(TickTime::FromMicroseconds(5'000'000));
  manager_->SetTimeDomain(&domain);
  EXPECT_EQ(manager_->GetTickClock(), &domain);
  EXPECT_EQ(domain.sequence_manager(), manager_.get());
  EXPECT_NE(manager_->DescribeAllPendingTasks().find(
                "\"time_domain\":{\"name\":\"FastForwardingTimeDomain\"}"),
            std::string::npos);

  TickTime ran_at;
  // Starts from a value that can't be the expected result, so a zero afterwards proves that the
  // handler ran and wrote it.
  TimeSpan leeway = TimeSpan::Max();
  runner()->PostDelayedTask(FROM_HERE,
                            BindOnce([](FastForwardingTimeDomain* domain,
                                        TickTime* ran_at) { *ran_at = domain->NowTicks(); },
                                     &domain, &ran_at),
                            TimeSpan::FromSeconds(3600));
  {
    // Under a time domain a pending delayed task yields no wake-up, as it is the domain and not
    // the pump that decides when it becomes due. The LazyNow reads the domain because that is the
    // manager's clock now.
    LazyNow lazy_now(&domain);
    EXPECT_FALSE(manager_->GetPendingWakeUp(lazy_now, SelectTaskOption::kDefault));
  }
  queue_->SetOnTaskStartedHandler(BindRepeating(
      [](TimeSpan* leeway, const Task& task, const TaskTiming&) { *leeway = task.leeway; },
      &leeway));
  pump_->set_wait_hook([](const NextWorkInfo&) {
    ADD_FAILURE() << "the time domain should have made the task due";
    return false;
  });
  RunUntilIdle();
  // The domain starts at 5 s and the delay is 3600 s, so the task sees 3605 s, while the fixture's
  // own clock hasn't moved.
  EXPECT_EQ(ran_at, TickTime::FromMicroseconds(5'000'000) + TimeSpan::FromSeconds(3600));
  EXPECT_EQ(leeway, TimeSpan());  // no pump leeway under a time domain
  // At least one call jumps to the task's time and at least one more finds no wake-up left, after
  // which the run can end.
  EXPECT_GE(domain.calls, 2);

  // The domain is a local and the manager outlives it, so it has to be detached before the test
  // returns. The manager then falls back to the clock from its settings.
  manager_->ResetTimeDomain();
  EXPECT_EQ(manager_->GetTickClock(), &clock_);
}

// Trace events -----------------------------------------------------------------

TEST_F(SequenceManagerTest, TraceEventsOfTheManager) {
  // Recording begins before the manager is created and stops after it is deleted, as otherwise the
  // first or the last event of its life would be missing.
  base::test::TestTraceSession session({"disabled-by-default-sequence_manager",
                                        "disabled-by-default-sequence_manager.debug",
                                        "sequence_manager", "toplevel", "scheduler"});
  CreateWithManualClockPump();
  TaskQueue::Handle second = manager_->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
  runner()->PostTask(FROM_HERE, BindOnce([] {}));
  RunUntilIdle();
  second.reset();
  // Taken while the manager exists, because its address is the id in the events. After the reset
  // only the number is used.
  const uint64_t id = reinterpret_cast<uintptr_t>(manager_.get());
  queue_.reset();
  manager_.reset();
  const std::vector<base::test::TraceEventRecord> events = session.Stop();

  // Created and deleted, with the manager as id; a snapshot per selection.
  std::vector<char> phases;
  const base::test::TraceEventRecord* selecting_snapshot = nullptr;
  // Kept in a named variable since selecting_snapshot points at one of its elements and is still
  // read after the loop.
  const std::vector<base::test::TraceEventRecord> manager_events =
      base::test::EventsNamed(events, "SequenceManager");
  for (const base::test::TraceEventRecord& event : manager_events) {
    ASSERT_TRUE(event.legacy_event);
    phases.push_back(event.legacy_event->phase);
    // Phase 'O' marks a snapshot and carries JSON; the events that mark creation and deletion
    // carry the id instead and have nothing more to check.
    if (event.legacy_event->phase != 'O') {
      EXPECT_EQ(event.legacy_event->unscoped_id, id);
      continue;
    }
    const base::test::DebugAnnotationRecord* snapshot = event.FindAnnotation("snapshot");
    ASSERT_TRUE(snapshot && snapshot->legacy_json_value);
    // Snapshots are also taken when nothing is selected. One that names a work queue comes from a
    // selection that found a task, and that is the one whose selected queue is checked below.
    if (snapshot->legacy_json_value->find("\"work_queue_name\":\"immediate\"") !=
        std::string::npos) {
      selecting_snapshot = &event;
    }
  }
  // One creation, at least one snapshot and one deletion. The number of snapshots depends on how
  // often the manager looked for work, so it isn't fixed.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), 'N');
  EXPECT_EQ(phases.back(), 'D');
  ASSERT_NE(selecting_snapshot, nullptr);
  EXPECT_NE(selecting_snapshot->FindAnnotation("snapshot")
                ->legacy_json_value->find("\"selected_queue\":\"DEFAULT_TQ\""),
            std::string::npos);

  // The task's run event carries its trace priority and queue name.
  const std::vector<base::test::TraceEventRecord> runs =
      base::test::EventsNamed(events, "ThreadControllerImpl::RunTask");
  ASSERT_EQ(runs.size(), 1u);
  const std::optional<tracing::ProtoField> details =
      tracing::ProtoDecoder::FindField(runs[0].track_event_bytes, 1040);
  ASSERT_TRUE(details);
  // The value 5 is what the default priority converter returns, so the event carries the converted
  // priority and not the queue's own priority of 0.
  EXPECT_EQ(tracing::ProtoDecoder::FindField(details->bytes, 1)->int_value, 5u);
  EXPECT_EQ(tracing::ProtoDecoder::FindField(details->bytes, 2)->int_value,
            static_cast<uint64_t>(kDefaultQueueName));

  // Both handles were dropped while the manager lived: each queue was
  // unregistered through it, by name.
  const std::vector<base::test::TraceEventRecord> unregistered =
      base::test::EventsNamed(events, "SequenceManagerImpl::UnregisterTaskQueue");
  ASSERT_EQ(unregistered.size(), 2u);
  for (const base::test::TraceEventRecord& event : unregistered) {
    const base::test::DebugAnnotationRecord* name = event.FindAnnotation("queue_name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->string_value, "DEFAULT_TQ");
  }
}

// Thread registration and destruction ------------------------------------------------

class DestructionLog : public CurrentThread::DestructionObserver {
 public:
  DestructionLog(Log* log, std::string name, RefPtr<SingleThreadTaskRunner> runner,
                 bool remove_self)
      : log_(log), name_(std::move(name)), runner_(std::move(runner)), remove_self_(remove_self) {}
  // Tries a post from inside the notification and logs whether it was accepted. This shows whether
  // the manager has already closed its queues when observers are told.
  void WillDestroyThreadLoop() override {
    const bool posted = runner_->PostTask(FROM_HERE, BindOnce([] {}));
    log_->push_back(name_ + (posted ? " posted" : " refused"));
    // Removes itself while the observers are being notified. The observer registered after it must
    // still get its turn.
    if (remove_self_) CurrentThread::Get().RemoveDestructionObserver(this);
  }

 private:
  Log* log_;
  std::string name_;
  RefPtr<SingleThreadTaskRunner> runner_;
  bool remove_self_;
};

TEST_F(SequenceManagerTest, ThreadRegistrationAndDestructionObservers) {
  Create(SequenceManagerSettings::Builder().SetMessagePumpType(MessagePumpType::kIo).Build());
  // Registration with the thread happens at binding, not at creation.
  EXPECT_FALSE(CurrentThread::IsSet());  // not bound yet
  BindToManualClockPump();
  EXPECT_EQ(GetCurrentSequenceManager(), manager_.get());
  EXPECT_TRUE(CurrentThread::IsSet());
  // The answer follows the pump type in the settings: the bound pump is the manual-clock one, yet
  // the thread counts as an IO thread because the settings say kIo.
  EXPECT_TRUE(CurrentIOThread::IsSet());
  EXPECT_FALSE(CurrentUIThread::IsSet());
  // Registration is per thread, so a thread without a manager sees none even while this one is
  // bound.
  std::thread([] { EXPECT_FALSE(CurrentThread::IsSet()); }).join();

  Log log;
  DestructionLog first(&log, "first", runner(), /*remove_self=*/true);
  DestructionLog second(&log, "second", runner(), /*remove_self=*/false);
  CurrentThread::Get().AddDestructionObserver(&first);
  CurrentThread::Get().AddDestructionObserver(&second);
  CurrentThread::Get().AddDestructionObserver(&second);  // reported and ignored
  // The manager goes first here, while the test still holds a queue handle and both observers are
  // alive to be notified. "second" was added twice but appears once in the log.
  manager_.reset();
  EXPECT_EQ(log, (Log{"first refused", "second refused"}));
  EXPECT_FALSE(CurrentThread::IsSet());
  EXPECT_FALSE(CurrentIOThread::IsSet());
}

class QuittingHandler : public IOHandler {
 public:
  // The loop pointer is used only when a completion arrives, so the death test below can pass null
  // for it.
  explicit QuittingHandler(RunLoop* run_loop) : IOHandler(FROM_HERE), run_loop_(run_loop) {}
  // Stores the result before quitting, so that the values are in place when Run() returns to the
  // test.
  void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override {
    completed_context = context;
    completed_bytes = bytes;
    completed_error = error;
    run_loop_->Quit();
  }
  IOContext* completed_context = nullptr;
  uint32_t completed_bytes = 0;
  uint32_t completed_error = 0;

 private:
  RunLoop* run_loop_;
};

TEST(SequenceManagerIOThreadTest, RegisterIOHandlerReachesTheThreadsIOPump) {
  std::unique_ptr<SequenceManagerImpl> manager = CreateUnboundSequenceManager(
      SequenceManagerSettings::Builder().SetMessagePumpType(MessagePumpType::kIo).Build());
  TaskQueue::Handle queue = manager->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
  manager->SetDefaultTaskRunner(queue->task_runner());
  // A real IO pump, since completions have to arrive through the system. The manual-clock pump
  // used elsewhere can't deliver them.
  manager->BindToMessagePump(MessagePump::Create(MessagePumpType::kIo));

  base::test::PipePair pipes = base::test::MakePipePair();
  ASSERT_TRUE(pipes.server.is_valid() && pipes.client.is_valid());
  win::ScopedHandle& server = pipes.server;
  win::ScopedHandle& client = pipes.client;

  RunLoop run_loop;
  QuittingHandler handler(&run_loop);
  // Must come before the read: a completion is delivered to the pump only for a handle that was
  // tied to its port when the operation started.
  ASSERT_EQ(CurrentIOThread::Get().RegisterIOHandler(server.get(), &handler), S_OK);
  // The system writes to this structure and to the buffer until the read completes, so both have
  // to stay in place for the whole run.
  IOContext read;
  char buffer[16] = {};
  // The pipe is still empty, so the usual outcome is a failure with ERROR_IO_PENDING, which only
  // means that the read is under way. Any other error ends the test, which would otherwise wait
  // for a completion that doesn't come.
  if (!::ReadFile(server.get(), buffer, sizeof(buffer), nullptr, &read.overlapped)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(client.get(), "hello", 5, &written, nullptr));
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(handler.completed_context, &read);
  EXPECT_EQ(handler.completed_bytes, 5u);
  EXPECT_EQ(handler.completed_error, 0u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Dropped explicitly so that the manager and its pump go while the handler and the pipe handles,
  // declared later, still exist. Leaving it to scope exit would reverse that.
  queue.reset();
  manager.reset();
}

// On a thread whose pump is not an IO pump there is no port to register
// with: a clear stop, not a call into a pump of another kind.
TEST(SequenceManagerIOThreadDeathTest, RegisterIOHandlerWithoutAnIOPumpStops) {
  // The whole setup sits inside the statement, so the manager is built in the child process that
  // is meant to die and the test process stays free of it. The pattern ties the death to the
  // missing IO pump, not to the invalid handle.
  EXPECT_DEATH(
      {
        std::unique_ptr<SequenceManagerImpl> manager =
            CreateUnboundSequenceManager(SequenceManagerSettings());
        TaskQueue::Handle queue = manager->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
        manager->SetDefaultTaskRunner(queue->task_runner());
        manager->BindToMessagePump(MessagePump::Create(MessagePumpType::kDefault));
        QuittingHandler handler(nullptr);
        CurrentIOThread::Get().RegisterIOHandler(INVALID_HANDLE_VALUE, &handler);
      },
      "Check failed: .*the calling thread has no IO pump");
}

// Driving the task source directly ---------------------------------------------------------

TEST_F(SequenceManagerTest, TheIdleStepReadsTheClockWhenNoSelectionDid) {
  CreateWithManualClockPump();
  Log log;
  // Plays the part of the loop for one task: select, run, report, go idle. The order matters, as
  // the manager expects a selected task to be reported as run before it is told that the thread is
  // idle.
  auto run_one_step = [&] {
    runner()->PostTask(FROM_HERE, Record(&log, "task"));
    LazyNow select(&clock_);
    std::optional<SelectedTask> task = manager_->SelectNextTask(select, SelectTaskOption::kDefault);
    ASSERT_TRUE(task);
    std::move(task->task.task).Run();
    // Destroys the closure and what it holds before the task is reported as done.
    task.reset();
    LazyNow after(&clock_);
    manager_->DidRunTask(after);
    // An immediate task can be selected without knowing the time, so the selection leaves its
    // LazyNow unread. The idle step therefore can't borrow a time from it and has to read the
    // clock itself.
    EXPECT_FALSE(select.has_value());  // nothing in the selection read the clock
    EXPECT_FALSE(manager_->OnIdle());
  };
  const TickTime start = clock_.now();
  run_one_step();
  // No time has passed, so the first idle step leaves the reclaim time at S+30 s.
  EXPECT_EQ(manager_->next_time_to_reclaim_memory_for_testing(), start + TimeSpan::FromSeconds(30));
  clock_.Advance(TimeSpan::FromSeconds(30));
  run_one_step();
  // The second idle step happens at S+30 s exactly, finds the reclaim due and sets the next one to
  // 30 + 30 = 60 s. Had it worked with an older time, the value would still be S+30 s.
  EXPECT_EQ(manager_->next_time_to_reclaim_memory_for_testing(), start + TimeSpan::FromSeconds(60));
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
}  // namespace base::sequence_manager
