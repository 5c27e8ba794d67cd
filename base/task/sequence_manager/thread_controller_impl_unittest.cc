/*
 * Checks ThreadControllerImpl from the outside: tasks go in through a fake task source's runner,
 * and the tests look at what ran, what each DoWork answered and how often the pump was called. The
 * run-loop tests use the real clock and repeat with the default pump and the counting pump, so
 * control flows through RunLoop and the pump as it does in use. The step-by-step tests call DoWork
 * and DoIdleWork themselves on a clock that moves only when set, which makes wake-up times exact.
 * Both groups share a harness that joins controller, source and pump on the test thread. A test
 * that needs a second bound controller gives it a thread of its own, and the last test runs the IO
 * pump with refused posts.
 */
#include "base/task/sequence_manager/thread_controller_impl.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/message_pump_default.h"
#include "base/task/message_pump_win.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/test/fake_sequenced_task_source.h"
#include "base/task/sequence_manager/test/fake_task_queue.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/test/recording_pump_system_calls.h"
#include "base/test/test_trace_session.h"
#include "base/time/high_resolution_timer.h"
#include "base/time/tick_source.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::CountingMessagePump;
using test::FakeSequencedTaskSource;
using test::T;
using test::TestTickSource;

constexpr TimeSpan Ms(int64_t ms) { return TimeSpan::FromMilliseconds(ms); }

// Records the order in which tasks ran; the tasks run on one thread.
class Order {
 public:
  // The closure holds a raw pointer to log_, so the Order must outlive every closure that may
  // still run. Tests either post the result or call Run() on it inside a task, which records the
  // name on the spot. The log has no lock, so closures must not run on two threads at once.
  OnceClosure Add(std::string name) {
    return BindOnce([](std::vector<std::string>* log, std::string name) { log->push_back(name); },
                    &log_, std::move(name));
  }
  const std::vector<std::string>& log() const { return log_; }

 private:
  std::vector<std::string> log_;
};

// A controller bound on the test thread to a counting pump, with a fake
// task source whose runner is the thread's current default. `Clock` is the
// clock of every LazyNow.
template <typename Clock>
class ControllerHarness {
 public:
  // The order of the steps matters. The runner is stored before binding, so that binding installs
  // it as the test thread's current default, and the source is attached as nesting observer last.
  // Passing no pump gives a CountingMessagePump.
  explicit ControllerHarness(const Clock* clock, std::unique_ptr<MessagePump> pump = nullptr)
      : controller_(clock, false), source_(&controller_, clock) {
    if (!pump) pump = std::make_unique<CountingMessagePump>();
    // Taken before the pump is moved away, as the local pointer is empty afterwards. The cast
    // gives null for a pump of another kind, which is how callers learn that there are no counts
    // to check.
    counting_pump_ = dynamic_cast<CountingMessagePump*>(pump.get());
    controller_.SetDefaultTaskRunner(source_.task_runner());
    controller_.BindToMessagePump(std::move(pump));
    controller_.AddNestingObserver(&source_);
  }
  // Detaches the source while both members still exist; source_ is destroyed right after this
  // body, and the controller would otherwise keep a pointer to it.
  ~ControllerHarness() { controller_.RemoveNestingObserver(); }

  ThreadControllerImpl& controller() { return controller_; }
  FakeSequencedTaskSource& source() { return source_; }
  // Null when another pump was given.
  CountingMessagePump* counting_pump() { return counting_pump_; }
  const RefPtr<SingleThreadTaskRunner>& runner() { return source_.task_runner(); }

 private:
  // Declared before source_, because the source is built with this controller's address and must
  // be destroyed before it.
  ThreadControllerImpl controller_;
  FakeSequencedTaskSource source_;
  // Not owned: ownership of the pump goes to the controller at binding, so this pointer is good
  // only as long as the controller keeps that pump.
  CountingMessagePump* counting_pump_ = nullptr;
};

// The pump a run-loop test drives.
enum class PumpKind { kDefault, kCounting };

std::unique_ptr<MessagePump> MakePump(PumpKind kind) {
  if (kind == PumpKind::kDefault) return std::make_unique<MessagePumpDefault>();
  return std::make_unique<CountingMessagePump>();
}

// Tests of the loop's road, on the real clock, with each pump.
class ThreadControllerRunTest : public testing::TestWithParam<PumpKind> {
 public:
  ThreadControllerRunTest() : harness_(DefaultTickSource::GetInstance(), MakePump(GetParam())) {}

  ThreadControllerImpl& controller() { return harness_.controller(); }
  FakeSequencedTaskSource& source() { return harness_.source(); }
  const RefPtr<SingleThreadTaskRunner>& runner() { return harness_.runner(); }

  // Uses the TickSource base as its clock type, since these tests pass the process's real clock
  // rather than a hand-driven one.
  ControllerHarness<TickSource> harness_;
};

// Runs each TEST_P of the fixture once per pump; the lambda makes the test names end in Default or
// Counting instead of an index.
INSTANTIATE_TEST_SUITE_P(Pumps, ThreadControllerRunTest,
                         testing::Values(PumpKind::kDefault, PumpKind::kCounting),
                         [](const testing::TestParamInfo<PumpKind>& info) {
                           return info.param == PumpKind::kDefault ? std::string("Default")
                                                                   : std::string("Counting");
                         });

// Posts a, b and c before the loop starts. While b runs it asks for a quit when idle and only then
// posts d, which lands behind c. Both c and d must still run, because that kind of quit takes
// effect at the idle step and not after the current task.
TEST_P(ThreadControllerRunTest, TasksRunInOrderAndQuitWhenIdleDrainsReadyWork) {
  Order order;
  RunLoop run_loop;
  runner()->PostTask(FROM_HERE, order.Add("a"));
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](Order* order, RunLoop* run_loop,
                                       const RefPtr<SingleThreadTaskRunner>& runner) {
                                      order->Add("b").Run();
                                      // Asked while work is still ready: it all runs first.
                                      run_loop->QuitWhenIdle();
                                      runner->PostTask(FROM_HERE, order->Add("d"));
                                    },
                                    &order, &run_loop, runner()));
  runner()->PostTask(FROM_HERE, order.Add("c"));
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(order.log(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(source().pending_task_count(), 0u);
  // Synchronous runs are allowed only while the outermost loop runs.
  EXPECT_EQ(source().run_synchronously_allowed, (std::vector<bool>{true, false}));
  EXPECT_EQ(controller().RunDepth(), 0);
}

// With a batch size of 4 and two ready tasks, one DoWork would run both. The quit in the first
// must cut the batch short, leaving one task pending.
TEST_P(ThreadControllerRunTest, QuitInsideATaskEndsTheBatch) {
  controller().SetWorkBatchSize(4);
  Order order;
  RunLoop run_loop;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](Order* order, RunLoop* run_loop) {
                                      order->Add("quit").Run();
                                      run_loop->Quit();
                                    },
                                    &order, &run_loop));
  runner()->PostTask(FROM_HERE, order.Add("after"));
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(order.log(), (std::vector<std::string>{"quit"}));
  EXPECT_EQ(source().pending_task_count(), 1u);
  // Only the counting pump keeps the DoWork answers, so this part is passed over for the default
  // pump.
  if (CountingMessagePump* pump = harness_.counting_pump()) {
    // No delayed work is reported after a quit.
    ASSERT_EQ(pump->do_work_answers().size(), 1u);
    EXPECT_TRUE(pump->do_work_answers()[0].delayed_run_time.is_max());
  }

  // The work left over runs in the next run loop.
  RunLoop second;
  // Asked before Run, so the loop first drains what is ready, here the one task left over, and
  // ends at its first idle step.
  second.QuitWhenIdle();
  second.Run(FROM_HERE);
  EXPECT_EQ(order.log(), (std::vector<std::string>{"quit", "after"}));
}

// Three threads post 200 tasks each, 600 in all, to a loop that has already gone idle. The test
// requires each thread's own posts to run in order; how the threads interleave is left open.
TEST_P(ThreadControllerRunTest, CrossThreadPostsWakeTheIdleLoop) {
  constexpr int kThreads = 3;
  constexpr int kPostsPerThread = 200;
  RunLoop run_loop;
  // Sized up front so that the address of each inner vector stays fixed while tasks hold it. No
  // lock is needed: the tasks that append all run on the loop's thread, and the checks come after
  // the loop has ended.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> remaining{kThreads * kPostsPerThread};
  // Manual reset, so one signal releases all three posters, including one that starts waiting
  // late. Later idle steps signal it again without effect.
  WaitableEvent idle(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  source().on_idle = BindRepeating([](WaitableEvent* idle) { idle->Signal(); }, &idle);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop variable changes; the rest is captured by
    // reference and stays alive until the joins below.
    posters.emplace_back([&, t] {
      idle.Wait();  // the loop has gone idle at least once
      for (int i = 0; i < kPostsPerThread; ++i) {
        runner()->PostTask(FROM_HERE, BindOnce(
                                          [](std::vector<int>* seen, int i,
                                             std::atomic<int>* remaining, RunLoop* run_loop) {
                                            seen->push_back(i);
                                            // fetch_sub gives the value before the subtraction, so
                                            // 1 marks the last of the 600 tasks, and the loop
                                            // quits only once every post has run.
                                            if (remaining->fetch_sub(1) == 1) run_loop->Quit();
                                          },
                                          &seen[t], i, &remaining, &run_loop));
      }
    });
  }
  run_loop.Run(FROM_HERE);
  for (std::thread& poster : posters) poster.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPostsPerThread));
    for (int i = 0; i < kPostsPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

// Two delayed tasks are queued, at 30 ms and at 5000 ms. The first quits the loop, so the run must
// take at least 30 ms, and the 3000 ms upper bound still lies well short of the second task's
// time.
TEST_P(ThreadControllerRunTest, DelayedWorkWakesAtItsTimeAndNotBefore) {
  const DefaultTickSource* clock = DefaultTickSource::GetInstance();
  RunLoop run_loop;
  TickTime ran_at;
  // Read before the post, so the measured delay can't come out shorter than the real one.
  const TickTime posted_at = clock->NowTicks();
  runner()->PostDelayedTask(FROM_HERE,
                            BindOnce(
                                [](TickTime* ran_at, RunLoop* run_loop) {
                                  *ran_at = DefaultTickSource::GetInstance()->NowTicks();
                                  run_loop->Quit();
                                },
                                &ran_at, &run_loop),
                            Ms(30));
  // A precise task later still, which must not run in this loop.
  bool late_ran = false;
  source().PostTaskAt(BindOnce([](bool* ran) { *ran = true; }, &late_ran),
                      posted_at + Ms(5000), DelayPolicy::kPrecise);
  run_loop.Run(FROM_HERE);
  EXPECT_GE(ran_at - posted_at, Ms(30));
  EXPECT_LT(ran_at - posted_at, Ms(3000));
  EXPECT_FALSE(late_ran);
}

TEST_P(ThreadControllerRunTest, NestedDefaultLoopRunsNoTasks) {
  Order order;
  RunLoop run_loop;
  // Starts as true so that the false expected at the end proves the task ran and wrote it; the
  // nestable test below does the same.
  bool allowed_inside = true;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](ThreadControllerRunTest* test, Order* order,
                                       bool* allowed_inside) {
                                      order->Add("outer begins").Run();
                                      // Posted while the outer task is still running. The nested
                                      // loop must leave it queued, so it shows up in the log after
                                      // "outer ends", once the outer loop is in charge again.
                                      test->runner()->PostTask(FROM_HERE, order->Add("posted"));
                                      *allowed_inside = test->controller().IsTaskExecutionAllowed();
                                      RunLoop nested;
                                      // Ends at the nested loop's first idle step; the posted
                                      // task is not run inside it.
                                      nested.QuitWhenIdle();
                                      nested.Run(FROM_HERE);
                                      order->Add("outer ends").Run();
                                    },
                                    this, &order, &allowed_inside));
  run_loop.QuitWhenIdle();
  run_loop.Run(FROM_HERE);
  EXPECT_FALSE(allowed_inside);
  EXPECT_EQ(order.log(), (std::vector<std::string>{"outer begins", "outer ends", "posted"}));
  // The harness registered the source as nesting observer, so one nested run must give exactly one
  // begin and one exit call. The outer run counts for neither.
  EXPECT_EQ(source().begin_nested_calls, 1);
  EXPECT_EQ(source().exit_nested_calls, 1);
}

// The outer task posts a nestable task, a non-nestable one and a task that quits the nested loop,
// in that order. The nested loop runs the first and the third and holds back the second, which
// runs only after the outer task has returned to the outer loop.
TEST_P(ThreadControllerRunTest, NestableLoopRunsTasksAndDefersNonNestableOnes) {
  Order order;
  RunLoop run_loop;
  bool allowed_after_nested = true;
  std::vector<int32_t> depths;
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](ThreadControllerRunTest* test, Order* order, bool* allowed_after,
             std::vector<int32_t>* depths) {
            // Depth 1 is the outer loop running this task; the quitting task below records 2 from
            // inside the nested loop.
            depths->push_back(test->controller().RunDepth());
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            test->runner()->PostTask(FROM_HERE, order->Add("nestable"));
            // A zero delay makes the task ready at once, so it is held back for being non-nestable
            // and not because its time has not come.
            test->runner()->PostNonNestableDelayedTask(FROM_HERE, order->Add("non-nestable"), TimeSpan());
            test->runner()->PostTask(FROM_HERE, BindOnce(
                                                    [](ThreadControllerRunTest* test,
                                                       RunLoop* nested, std::vector<int32_t>* d) {
                                                      d->push_back(test->controller().RunDepth());
                                                      nested->Quit();
                                                    },
                                                    test, &nested, depths));
            nested.Run(FROM_HERE);
            *allowed_after = test->controller().IsTaskExecutionAllowed();
            // Task execution has just been read as disallowed again: the nested loop's permission
            // ended with it, and the outer task is still running.
            order->Add("outer ends").Run();
          },
          this, &order, &allowed_after_nested, &depths));
  run_loop.QuitWhenIdle();
  run_loop.Run(FROM_HERE);
  EXPECT_FALSE(allowed_after_nested);
  EXPECT_EQ(order.log(), (std::vector<std::string>{"nestable", "outer ends", "non-nestable"}));
  EXPECT_EQ(depths, (std::vector<int32_t>{1, 2}));
  // true for each run, false only when the outermost one ended.
  EXPECT_EQ(source().run_synchronously_allowed, (std::vector<bool>{true, true, false}));
}

// Tests that drive the controller step by step on a hand-driven clock.
class ThreadControllerImplTest : public testing::Test {
 public:
  ThreadControllerImplTest() : clock_(T(1'000'000)), harness_(&clock_) {}

  ThreadControllerImpl& controller() { return harness_.controller(); }
  FakeSequencedTaskSource& source() { return harness_.source(); }
  // Safe to dereference because this fixture lets the harness make its default pump, which is the
  // counting one.
  CountingMessagePump& pump() { return *harness_.counting_pump(); }
  const RefPtr<SingleThreadTaskRunner>& runner() { return harness_.runner(); }

  // Declared before harness_, whose controller and source keep a pointer to it. The tests place
  // their deadlines relative to its starting value of 1'000'000.
  TestTickSource clock_;
  ControllerHarness<TestTickSource> harness_;
};

// Three posts before binding must collapse into a single pump call made by BindToMessagePump. A
// fourth post on the bound thread adds none, as that wake-up is still pending.
TEST_F(ThreadControllerImplTest, PostBeforeBindingReachesThePumpOnceAtBinding) {
  ThreadControllerImpl controller(&clock_, false);
  FakeSequencedTaskSource source(&controller, &clock_);
  auto owned_pump = std::make_unique<CountingMessagePump>();
  // Kept because ownership moves into the controller on the other thread, while the counts still
  // have to be read.
  CountingMessagePump* pump = owned_pump.get();
  for (int i = 0; i < 3; ++i) source.task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(controller.work_deduplicator().state(), 2);

  // The test thread already has its default runner (the harness's), so the
  // second controller binds on a thread of its own.
  std::thread bound([&] {
    controller.BindToMessagePump(std::move(owned_pump));
    EXPECT_EQ(pump->schedule_work_calls(), 1);
    // Later posts find the wake-up pending.
    source.task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
    EXPECT_EQ(pump->schedule_work_calls(), 1);
    // With the default batch size of 1, four calls are needed for the four tasks; the last one
    // finds nothing further and so reports no next run time.
    controller.DoWork();
    controller.DoWork();
    controller.DoWork();
    const NextWorkInfo last = controller.DoWork();
    EXPECT_TRUE(last.delayed_run_time.is_max());
  });
  bound.join();
  EXPECT_EQ(source.selected_tasks, 4);
}

// The two posting threads are started and joined inside the task, so their posts surely arrive
// while DoWork is in progress. They must not reach the pump; DoWork reports them by answering that
// it wants to run again at once.
TEST_F(ThreadControllerImplTest, PostsWhileATaskRunsCostNoPumpCall) {
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](const RefPtr<SingleThreadTaskRunner>& runner) {
                                      std::thread a([&] { runner->PostTask(FROM_HERE, BindOnce([] {})); });
                                      std::thread b([&] { runner->PostTask(FROM_HERE, BindOnce([] {})); });
                                      a.join();
                                      b.join();
                                    },
                                    runner()));
  EXPECT_EQ(pump().schedule_work_calls(), 1);  // the post to the idle thread
  const NextWorkInfo after_task = controller().DoWork();
  EXPECT_EQ(pump().schedule_work_calls(), 1);
  EXPECT_TRUE(after_task.is_immediate());
  // Just the outer task ran: the batch size is 1, so the two posted tasks wait for later passes.
  EXPECT_EQ(source().selected_tasks, 1);
}

// Five tasks with a batch size of 2 give running totals of 2, 4 and 5. The third pass runs a
// single task and finds the queue empty, so it alone doesn't ask to run again at once.
TEST_F(ThreadControllerImplTest, WorkBatchSizeBoundsOneDoWork) {
  controller().SetWorkBatchSize(2);
  for (int i = 0; i < 5; ++i) runner()->PostTask(FROM_HERE, BindOnce([] {}));
  const std::vector<int> expected_selected = {2, 4, 5};
  for (int selected : expected_selected) {
    const NextWorkInfo info = controller().DoWork();
    EXPECT_EQ(source().selected_tasks, selected);
    EXPECT_EQ(info.is_immediate(), selected < 5);
  }
}

// Each case queues one delayed task and checks the wake-up that a single DoWork reports. The
// prefer-early case has a 10 ms delay and 4 ms leeway, so it wakes at 10 - 4 = 6 ms and keeps its
// leeway. A delay of three days, 259200 seconds, is cut to 86400.
TEST_F(ThreadControllerImplTest, NextWakeUpOfDoWork) {
  const TickTime now = T(1'000'000);
  struct Case {
    const char* name;
    TimeSpan delay;
    DelayPolicy policy;
    TimeSpan leeway;
    TickTime expected_run_time;
    TimeSpan expected_leeway;
  } cases[] = {
      {"no-sooner keeps its leeway", Ms(5), DelayPolicy::kFlexibleNoSooner, Ms(2), now + Ms(5),
       Ms(2)},
      {"precise has no leeway", Ms(5), DelayPolicy::kPrecise, Ms(3), now + Ms(5), TimeSpan()},
      {"prefer-early wakes at its earliest", Ms(10), DelayPolicy::kFlexiblePreferEarly, Ms(4),
       now + Ms(6), Ms(4)},
      {"three days away is capped at one day", TimeSpan::FromSeconds(3 * 86400),
       DelayPolicy::kFlexibleNoSooner, TimeSpan(), now + TimeSpan::FromSeconds(86400), TimeSpan()},
  };
  for (const Case& c : cases) {
    // A fresh controller and source for each case, so that no earlier case's task can be the next
    // wake-up.
    ThreadControllerImpl controller(&clock_, false);
    FakeSequencedTaskSource source(&controller, &clock_);
    source.PostTaskAt(BindOnce([] {}), now + c.delay, c.policy, c.leeway);
    // The test thread has the harness's controller as its run-loop
    // delegate, so this one binds on a thread of its own.
    std::thread bound([&] {
      controller.BindToMessagePump(std::make_unique<CountingMessagePump>());
      // The hand-driven clock has not moved, so no task is due and the answer describes the wait
      // alone.
      const NextWorkInfo info = controller.DoWork();
      EXPECT_EQ(info.delayed_run_time, c.expected_run_time) << c.name;
      EXPECT_EQ(info.leeway, c.expected_leeway) << c.name;
      EXPECT_EQ(info.recent_now, now) << c.name;
    });
    bound.join();
  }
}

// Steps the clock to one tick before the deadline and then onto it. At 1'000'499 nothing runs and
// the same wake-up is reported again; at 1'000'500 the task runs, so a task counts as due when its
// time equals now.
TEST_F(ThreadControllerImplTest, DelayedTaskRunsAtItsTimeAndNotBefore) {
  // Nothing: wait until woken.
  EXPECT_TRUE(controller().DoWork().delayed_run_time.is_max());

  // The leeway given here must be dropped, because a precise wake-up is reported with leeway zero.
  source().PostTaskAt(BindOnce([] {}), T(1'000'500), DelayPolicy::kPrecise, Ms(1));
  NextWorkInfo info = controller().DoWork();
  EXPECT_EQ(source().selected_tasks, 0);
  EXPECT_EQ(info.delayed_run_time, T(1'000'500));
  EXPECT_EQ(info.leeway, TimeSpan());

  clock_.set_now(T(1'000'499));
  info = controller().DoWork();
  EXPECT_EQ(source().selected_tasks, 0);
  EXPECT_EQ(info.delayed_run_time, T(1'000'500));
  EXPECT_EQ(info.recent_now, T(1'000'499));

  clock_.set_now(T(1'000'500));
  info = controller().DoWork();
  EXPECT_EQ(source().selected_tasks, 1);
  EXPECT_TRUE(info.delayed_run_time.is_max());
}

// A wake-up two days ahead reaches the pump capped at one day, with its leeway unchanged. The
// second, identical request is made after ScheduleWork and must not reach the pump, so the record
// stays at one entry.
TEST_F(ThreadControllerImplTest, DelayedWorkReachesThePumpOnlyWhileIdle) {
  LazyNow lazy_now(&clock_);
  const WakeUp in_two_days{T(1'000'000) + TimeSpan::FromSeconds(2 * 86400), Ms(1),
                           WakeUpResolution::kLow, DelayPolicy::kFlexibleNoSooner};
  controller().SetNextDelayedDoWork(&lazy_now, in_two_days);
  ASSERT_EQ(pump().delayed_work().size(), 1u);
  EXPECT_EQ(pump().delayed_work()[0].delayed_run_time, T(1'000'000) + TimeSpan::FromSeconds(86400));
  EXPECT_EQ(pump().delayed_work()[0].leeway, Ms(1));

  // With a wake-up pending the pump will look anyway.
  controller().ScheduleWork();
  controller().SetNextDelayedDoWork(&lazy_now, in_two_days);
  EXPECT_EQ(pump().delayed_work().size(), 1u);
}

// A wake-up the pump fails to deliver stays pending: every later request
// tries the pump again, and the next pass of the loop runs the work.
TEST_F(ThreadControllerImplTest, FailedWakeUpIsNotLost) {
  pump().set_fail_wake_ups(true);
  bool ran = false;
  // This post makes the first pump call, which fails. The explicit request that follows is the
  // second call; had the pending flag alone filtered it, no one would have tried the pump again.
  runner()->PostTask(FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &ran));
  EXPECT_EQ(pump().failed_wake_ups(), 1);
  EXPECT_EQ(controller().work_deduplicator().state(), 6);  // still pending
  EXPECT_FALSE(controller().ScheduleWork());
  EXPECT_EQ(pump().schedule_work_calls(), 2);

  pump().set_fail_wake_ups(false);
  // The third pump call, and the first to succeed. From here on the pending wake-up is a real one,
  // so the next request returns true without calling the pump.
  EXPECT_TRUE(controller().ScheduleWork());
  EXPECT_EQ(pump().schedule_work_calls(), 3);
  // Delivered: requests are filtered again.
  EXPECT_TRUE(controller().ScheduleWork());
  EXPECT_EQ(pump().schedule_work_calls(), 3);

  controller().DoWork();
  EXPECT_TRUE(ran);
}

// The failed post is pump call one. After the passes have run the task, the debt must be gone: of
// the two final requests the first makes call two and the second is filtered.
TEST_F(ThreadControllerImplTest, PassAfterAFailedWakeUpSettlesIt) {
  pump().set_fail_wake_ups(true);
  runner()->PostTask(FROM_HERE, BindOnce([] {}));
  pump().set_fail_wake_ups(false);
  // Woken by something else (a timer, native work): the pass runs the task.
  controller().DoWork();
  // Finds no task left, so the thread counts as idle again and the next request has to go to the
  // pump.
  controller().DoWork();
  EXPECT_EQ(source().selected_tasks, 1);
  // Idle again: one request, one pump call.
  controller().ScheduleWork();
  controller().ScheduleWork();
  EXPECT_EQ(pump().schedule_work_calls(), 2);
}

TEST_F(ThreadControllerImplTest, IdleStep) {
  RunLoop run_loop;
  // More work right away: the pump is asked to look again, and the loop
  // does not quit even when asked to when idle.
  source().more_work_on_idle = 1;
  // The first idle step finds more work, so it wakes the pump once and holds back the quit. The
  // second finds none and quits, which gives two idle calls, one quit and one ScheduleWork.
  run_loop.QuitWhenIdle();
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(source().idle_calls, 2);
  EXPECT_EQ(pump().quit_calls(), 1);
  EXPECT_EQ(pump().schedule_work_calls(), 1);
}

// A precise wake-up ahead makes the idle thread hold the high-resolution
// timer until its next DoWork.
TEST_F(ThreadControllerImplTest, HighResolutionTimerHeldWhileAPreciseWakeUpWaits) {
  // The timer period is state outside the fixture, so the test first makes sure that nothing else
  // is holding it.
  ASSERT_EQ(base::internal::GetHighResolutionTimerPeriodForTesting(), 0u);
  // A flexible wake-up must not take the timer. The precise one added below is also earlier,
  // 1'002'000 against 1'005'000, and so becomes the next wake-up that the idle step looks at.
  source().PostTaskAt(BindOnce([] {}), T(1'005'000), DelayPolicy::kFlexibleNoSooner);
  controller().DoIdleWork();
  EXPECT_EQ(base::internal::GetHighResolutionTimerPeriodForTesting(), 0u);

  source().PostTaskAt(BindOnce([] {}), T(1'002'000), DelayPolicy::kPrecise);
  controller().DoIdleWork();
  EXPECT_EQ(base::internal::GetHighResolutionTimerPeriodForTesting(), 8u);
  controller().DoIdleWork();  // held once, not twice
  controller().DoWork();
  // One DoWork releases the timer although two idle steps ran while the precise wake-up was
  // waiting.
  EXPECT_EQ(base::internal::GetHighResolutionTimerPeriodForTesting(), 0u);
}

// Inside a task, execution is disallowed until the task announces a native nested loop. That call
// both lifts the ban and asks the pump for a wake-up.
TEST_F(ThreadControllerImplTest, TaskExecutionInNativeNestedLoop) {
  bool allowed_in_task = true;
  bool allowed_in_native_loop = false;
  int wake_ups_in_native_loop = 0;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](ThreadControllerImplTest* test, bool* in_task,
                                       bool* in_native, int* wake_ups) {
                                      *in_task = test->controller().IsTaskExecutionAllowed();
                                      // Counted from here, so that the pump call made by the
                                      // original post is left out of the difference.
                                      const int before = test->pump().schedule_work_calls();
                                      test->controller().SetTaskExecutionAllowedInNativeNestedLoop(true);
                                      *in_native = test->controller().IsTaskExecutionAllowed();
                                      *wake_ups = test->pump().schedule_work_calls() - before;
                                      test->controller().SetTaskExecutionAllowedInNativeNestedLoop(false);
                                    },
                                    this, &allowed_in_task, &allowed_in_native_loop,
                                    &wake_ups_in_native_loop));
  controller().DoWork();
  EXPECT_FALSE(allowed_in_task);
  EXPECT_TRUE(allowed_in_native_loop);
  // The default pump does not run tasks itself: the controller wakes it.
  EXPECT_EQ(wake_ups_in_native_loop, 1);
  EXPECT_TRUE(controller().IsTaskExecutionAllowed());
}

// Round 0 asks from the bound thread and expects "ScheduleWorkToSelf"; round 1 asks from another
// thread and expects "ScheduleWork".
TEST_F(ThreadControllerImplTest, ScheduleWorkTracesWhoAskedForTheWakeUp) {
  const char* const kExpected[] = {"ScheduleWorkToSelf", "ScheduleWork"};
  for (int from_other_thread = 0; from_other_thread < 2; ++from_other_thread) {
    // Without this pass, the wake-up from the previous round would still be pending, the request
    // would be filtered and no event would be traced.
    controller().DoWork();  // idle again
    base::test::TestTraceSession session({"wakeup.flow"});
    if (from_other_thread) {
      std::thread other([&] { controller().ScheduleWork(); });
      other.join();
    } else {
      controller().ScheduleWork();
    }
    const auto events = session.Stop();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, kExpected[from_other_thread]);
  }
}

TEST_F(ThreadControllerImplTest, NativeWorkItemsFeedTheRunLevels) {
  RunLoop run_loop;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](ThreadControllerImplTest* test, RunLoop* run_loop) {
                                      ThreadControllerImpl& controller = test->controller();
                                      EXPECT_EQ(controller.run_level_tracker().current_state(),
                                                RunLevelTracker::State::kRunningWorkItem);
                                      // A native work item inside the task (a modal loop):
                                      // a nested level for its time.
                                      const int32_t depth = controller.RunDepth();
                                      controller.OnBeginWorkItem();
                                      EXPECT_EQ(controller.RunDepth(), depth + 1);
                                      // Takes the depth read before OnBeginWorkItem, so that the
                                      // level opened by the native item is closed and the task's
                                      // own level stays.
                                      controller.OnEndWorkItem(depth);
                                      EXPECT_EQ(controller.RunDepth(), depth);
                                      run_loop->Quit();
                                    },
                                    this, &run_loop));
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(controller().RunDepth(), 0);
  EXPECT_EQ(controller().run_level_tracker().current_state(), RunLevelTracker::State::kIdle);
}

TEST_F(ThreadControllerImplTest, BeforeWaitAfterNativeWorkWithoutDoWorkStops) {
  // The death test runs its statement in a child process, so the mark set there does not carry
  // over, and the second half has to set it again before showing that DoWork clears it.
  EXPECT_DEATH(
      {
        controller().BeginNativeWorkBeforeDoWork();
        controller().BeforeWait();
      },
      "native work ran without a DoWork");
  // DoWork clears the mark.
  controller().BeginNativeWorkBeforeDoWork();
  controller().DoWork();
  controller().BeforeWait();
}

// The current default runner belongs to the thread that makes its scope.
TEST_F(ThreadControllerImplTest, DefaultTaskRunnerIsInstalledOnTheBoundThread) {
  // Installed by the harness at binding. It must stay the default until the bound thread runs a
  // pass, even after the other thread has set a replacement.
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault().get(), runner().get());

  auto other_threads_runner = MakeRefCounted<test::RecordingTaskRunner>();
  auto replacement = MakeRefCounted<test::RecordingTaskRunner>();
  std::thread other([&] {
    // Gives the calling thread a default of its own, so that a wrong install on that thread would
    // show up as a changed pointer.
    SingleThreadTaskRunner::CurrentDefaultScope own(other_threads_runner);
    controller().SetDefaultTaskRunner(replacement);
    // The caller's own default is untouched.
    EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault().get(), other_threads_runner.get());
  });
  other.join();
  // The stored runner changes at once for whoever asks the controller; only the thread's current
  // default lags behind until the next DoWork.
  EXPECT_EQ(controller().GetDefaultTaskRunner().get(), replacement.get());
  // The bound thread is woken to install it at its next pass.
  EXPECT_EQ(pump().schedule_work_calls(), 1);
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault().get(), runner().get());
  controller().DoWork();
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault().get(), replacement.get());

  // On the bound thread it is installed at once.
  controller().SetDefaultTaskRunner(runner());
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault().get(), runner().get());
}

// The IO pump whose wake-up packet the system refuses: the loop sleeps in
// its port with the task pending, and the next post still wakes it.
TEST(ThreadControllerIoPumpTest, FailedCompletionPostDoesNotStrandTheLoop) {
  base::test::RecordingPumpSystemCalls calls;
  // Automatic reset, so the single wait below consumes the signal of one idle step.
  WaitableEvent idle(WaitableEventResetPolicy::kAutomatic, WaitableEventInitialState::kNotSignaled);
  WaitableEvent loop_ready(WaitableEventResetPolicy::kManual,
                           WaitableEventInitialState::kNotSignaled);
  RefPtr<SingleThreadTaskRunner> runner;
  RunLoop* loop_run_loop = nullptr;
  // Everything bound to the loop's thread is made and destroyed there.
  std::thread loop([&] {
    // These locals are destroyed in reverse order when the thread function returns: the run loop
    // first, then the source, then the controller it points to.
    ThreadControllerImpl controller(DefaultTickSource::GetInstance(), false);
    FakeSequencedTaskSource source(&controller, DefaultTickSource::GetInstance());
    source.on_idle = BindRepeating([](WaitableEvent* idle) { idle->Signal(); }, &idle);
    controller.SetDefaultTaskRunner(source.task_runner());
    controller.BindToMessagePump(std::make_unique<MessagePumpForIO>());
    RunLoop run_loop;
    // This and the run-loop pointer are written before loop_ready is signalled and read by the
    // test thread only after waiting on it, so they need no lock.
    runner = source.task_runner();
    loop_run_loop = &run_loop;
    loop_ready.Signal();
    run_loop.Run(FROM_HERE);
  });
  loop_ready.Wait();
  idle.Wait();  // the loop is about to block on its port

  WaitableEvent both_ran(WaitableEventResetPolicy::kManual,
                         WaitableEventInitialState::kNotSignaled);
  std::atomic<int> ran{0};
  auto count = [](std::atomic<int>* ran, WaitableEvent* both_ran) {
    // fetch_add gives the value before the addition, so 1 means that the second of the two tasks
    // is running.
    if (ran->fetch_add(1) == 1) both_ran->Signal();
  };
  // The first post is queued but its wake-up is refused; the second goes out normally. That one
  // delivered wake-up must be enough to run both tasks.
  calls.set_fail_posts(true);
  runner->PostTask(FROM_HERE, BindOnce(count, &ran, &both_ran));
  calls.set_fail_posts(false);
  runner->PostTask(FROM_HERE, BindOnce(count, &ran, &both_ran));
  // A bounded wait, so that a stranded loop is reported as a failed expectation here.
  EXPECT_TRUE(both_ran.TimedWait(TimeSpan::FromSeconds(20)));

  // Quits from a task on the loop's own thread. The RunLoop lives on that thread's stack, so the
  // pointer must not be used once the loop may have ended.
  runner->PostTask(FROM_HERE,
                   BindOnce([](RunLoop* run_loop) { run_loop->Quit(); }, loop_run_loop));
  loop.join();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace base::sequence_manager
