/*
 * Tests RunLoop on the test thread with a real thread controller and pump, fed by a fake task
 * source. The tests post closures to the source's runner, run a loop and then compare the order of
 * log entries, the number of tasks left in the queue, the observer counts or the recorded trace
 * events. Tasks run in posting order, and the expected values rest on that. A run whose quit never
 * arrives would hang, so each test arranges its quit before or during the run.
 */
#include "base/task/run_loop.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/message_pump_default.h"
#include "base/task/sequence_manager/test/fake_sequenced_task_source.h"
#include "base/task/sequence_manager/thread_controller_impl.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/test_trace_session.h"
#include "base/time/tick_source.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::ThreadControllerImpl;
using sequence_manager::test::FakeSequencedTaskSource;

// Counts nesting notifications.
class CountingNestingObserver : public RunLoop::NestingObserver {
 public:
  void OnBeginNestedRunLoop() override { ++begins; }
  void OnExitNestedRunLoop() override { ++exits; }
  int begins = 0;
  int exits = 0;
};

// The test thread's run-loop delegate: a thread controller over the
// default pump, with a fake task source whose runner is the thread's
// default.
class RunLoopTest : public testing::Test {
 public:
  // The RunLoop constructor reads both the thread's default task runner and its delegate, so the
  // fixture sets up the controller completely before a test body creates a run loop.
  RunLoopTest()
      : controller_(DefaultTickSource::GetInstance(), false),
        source_(&controller_, DefaultTickSource::GetInstance()) {
    controller_.SetDefaultTaskRunner(source_.task_runner());
    controller_.BindToMessagePump(std::make_unique<MessagePumpDefault>());
  }

  const RefPtr<SingleThreadTaskRunner>& runner() { return source_.task_runner(); }

  // A task that appends `name` to log_.
  OnceClosure Log(std::string name) {
    return BindOnce([](std::vector<std::string>* log, std::string name) { log->push_back(name); },
                    &log_, std::move(name));
  }

  // Declared before source_, which is built with its address and is therefore destroyed first.
  ThreadControllerImpl controller_;
  FakeSequencedTaskSource source_;
  std::vector<std::string> log_;
};

TEST_F(RunLoopTest, QuitBeforeRunReturnsAtOnce) {
  RunLoop run_loop;
  runner()->PostTask(FROM_HERE, Log("never"));
  base::test::TestTraceSession session({"toplevel.flow"});
  // This is the origin thread, so the quit is recorded directly and no task is posted. Run then
  // stops in BeforeRun, and the "never" task stays in the queue.
  run_loop.Quit();
  run_loop.Run(FROM_HERE);
  const auto events = session.Stop();
  EXPECT_TRUE(log_.empty());
  // The delegate was never entered.
  EXPECT_TRUE(source_.run_synchronously_allowed.empty());
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name.value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"RunLoop::Quit", "RunLoop_ExitedEarly"}));
}

TEST_F(RunLoopTest, QuitWhenIdleFromAnotherThreadRunsReadyTasksFirst) {
  RunLoop run_loop;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](RunLoopTest* test, RunLoop* run_loop) {
                                      test->log_.push_back("a");
                                      // The call comes from a thread other than the origin thread,
                                      // so it posts a task, which lands behind "b" and "c". The
                                      // join makes sure it is queued before this task returns.
                                      std::thread other([run_loop] { run_loop->QuitWhenIdle(); });
                                      other.join();
                                    },
                                    this, &run_loop));
  runner()->PostTask(FROM_HERE, Log("b"));
  runner()->PostTask(FROM_HERE, Log("c"));
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c"}));
  // Zero also covers the posted quit task: it ran after "c", set the flag, and the loop then ended
  // on idle.
  EXPECT_EQ(source_.pending_task_count(), 0u);
}

// Several quits from other threads end the run once; the quits that
// arrive after the run loop has gone find nothing to quit.
TEST_F(RunLoopTest, CrossThreadQuitReachesOnlyALiveRunLoop) {
  // The optional lets a second run loop be built in the same storage, so a stale quit that went by
  // address alone would hit the new one.
  std::optional<RunLoop> run_loop;
  run_loop.emplace();
  // Each thread is joined before the next starts, and nothing runs until Run, so exactly two quit
  // tasks are queued at that point.
  for (int i = 0; i < 2; ++i) {
    std::thread other([&] { run_loop->Quit(); });
    other.join();
  }
  run_loop->Run(FROM_HERE);  // the first posted quit ends it
  // Two quits were queued and the first ended the run, which leaves 2 - 1 = 1.
  EXPECT_EQ(source_.pending_task_count(), 1u);

  // A new run loop in the same place: the second quit, still queued, was
  // meant for the old one.
  run_loop.reset();
  run_loop.emplace();
  runner()->PostTask(FROM_HERE, Log("after the stale quit"));
  // Takes effect only on idle, so the stale quit and the log task both get their turn. Had the
  // stale quit reached this run loop, the run would have ended before the log task and the log
  // would be empty.
  run_loop->QuitWhenIdle();
  run_loop->Run(FROM_HERE);
  EXPECT_EQ(log_, (std::vector<std::string>{"after the stale quit"}));
}

TEST_F(RunLoopTest, NestingIsReportedToObservers) {
  CountingNestingObserver observer;
  RunLoop::AddNestingObserverOnCurrentThread(&observer);
  RunLoop::AddNestingObserverOnCurrentThread(&observer);  // reported and ignored
  RunLoop run_loop;
  // Both flags start at the opposite of the expected value, so a task that never ran fails the
  // test.
  bool nested_inside = false;
  bool nested_outside = true;
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](RunLoopTest* test, bool* inside, bool* outside) {
                                      *outside = RunLoop::IsNestedOnCurrentThread();
                                      // The nested run must allow application tasks. Under
                                      // kDefault the task that quits it would not run, and the
                                      // nested run would not end.
                                      RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
                                      test->runner()->PostTask(
                                          FROM_HERE, BindOnce(
                                                         [](bool* inside, RunLoop* nested) {
                                                           *inside = RunLoop::IsNestedOnCurrentThread();
                                                           nested->Quit();
                                                         },
                                                         inside, &nested));
                                      nested.Run(FROM_HERE);
                                    },
                                    this, &nested_inside, &nested_outside));
  // Asked before Run: the loop still runs the ready task, with its nested run, and ends when
  // nothing is left.
  run_loop.QuitWhenIdle();
  run_loop.Run(FROM_HERE);
  EXPECT_FALSE(nested_outside);
  EXPECT_TRUE(nested_inside);
  // One, not two: the second registration had no effect, and the outer run is not reported because
  // the stack holds a single entry then.
  EXPECT_EQ(observer.begins, 1);
  EXPECT_EQ(observer.exits, 1);
  RunLoop::RemoveNestingObserverOnCurrentThread(&observer);
  EXPECT_FALSE(RunLoop::IsNestedOnCurrentThread());
}

TEST_F(RunLoopTest, OuterQuitDuringANestedRunTakesEffectWhenItEnds) {
  RunLoop outer;
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](RunLoopTest* test, RunLoop* outer) {
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            // Runs inside the nested loop while outer is not on top of the stack, so it only
            // records the request and the two tasks behind it still run.
            test->runner()->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, outer));
            // The nested loop goes on after the outer quit.
            test->runner()->PostTask(FROM_HERE, test->Log("nested goes on"));
            test->runner()->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, &nested));
            nested.Run(FROM_HERE);
            test->log_.push_back("nested ended");
            // By now the end of the nested run has passed the pending quit to the delegate, so the
            // outer run ends after the current task. This post stays queued and is the one pending
            // task counted below.
            test->runner()->PostTask(FROM_HERE, test->Log("not in the outer run"));
          },
          this, &outer));
  outer.Run(FROM_HERE);
  EXPECT_EQ(log_, (std::vector<std::string>{"nested goes on", "nested ended"}));
  EXPECT_EQ(source_.pending_task_count(), 1u);
}

TEST_F(RunLoopTest, IdleQuitEndsTheRunLoopFlow) {
  base::test::TestTraceSession session({"toplevel.flow"});
  RunLoop run_loop;
  // On the origin thread the request is traced at once, before Run, which puts it first among the
  // expected names. The idle exit is traced next, and AfterRun adds the last event.
  run_loop.QuitWhenIdle();
  run_loop.Run(FROM_HERE);
  const auto events = session.Stop();
  std::vector<std::string> names;
  for (const auto& event : events) {
    names.push_back(event.name.value_or(""));
    ASSERT_TRUE(event.legacy_event);
    // The same id on each event is what joins them into one flow.
    EXPECT_EQ(event.legacy_event->bind_id, reinterpret_cast<uintptr_t>(&run_loop));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"RunLoop::QuitWhenIdle", "RunLoop_ExitedOnIdle",
                                             "RunLoop_Exited"}));
}

}  // namespace
}  // namespace base
