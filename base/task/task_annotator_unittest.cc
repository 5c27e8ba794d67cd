/*
 * Checks what TaskAnnotator writes into a PendingTask when it is queued, what it publishes for the
 * thread while the task runs, and which trace events result. WillQueueTask fills in the backtrace
 * and the IPC fields from what is current on the posting thread, so the tests make one task the
 * parent of another by calling it from a closure run by RunTask. LongTaskTracker gets fake clocks,
 * which makes the durations exact. The tests drive the annotator directly, with no task queue, and
 * a task must stay alive until the closures that point to it have run.
 */
#include "base/task/task_annotator.h"

#include <array>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/pending_task.h"
#include "base/test/test_trace_session.h"
#include "base/trace_event/interned_data.h"
#include "base/trace_event/trace_event.h"
#include "gtest/gtest.h"

namespace base {
namespace {

void Nothing() {}

// Distinct, recognisable program counters for posting locations.
const char kCounters[8] = {};
// `n` must lie in 0 to 7, since it indexes kCounters. It also picks the program counter, so Pc(n)
// is the counter of LocationNumber(n).
SourceLocation LocationNumber(int n) {
  return SourceLocation::CreateForTesting("Post", "post.cc", n, &kCounters[n]);
}
const void* Pc(int n) { return &kCounters[n]; }

using Backtrace = std::array<const void*, kTaskBacktraceLength>;

TEST(TaskAnnotatorTest, PostFromOutsideAnyTaskHasAnEmptyBacktrace) {
  TaskAnnotator annotator;
  PendingTask task(LocationNumber(1), BindOnce(&Nothing));
  annotator.WillQueueTask("Test PostTask", &task);
  EXPECT_EQ(task.task_backtrace, Backtrace{});
  EXPECT_FALSE(task.task_backtrace_overflow);
}

// Each task of a chain posts the next; the first is posted from outside.
TEST(TaskAnnotatorTest, ChainOfPostsFillsAndThenOverflowsTheBacktrace) {
  TaskAnnotator annotator;
  constexpr int kChain = 7;
  std::vector<std::unique_ptr<PendingTask>> tasks;
  for (int i = 0; i < kChain; ++i) {
    tasks.push_back(std::make_unique<PendingTask>(LocationNumber(i), OnceClosure()));
  }
  // Task i, when run, annotates task i + 1 as its own post.
  for (int i = 0; i < kChain; ++i) {
    // Set in a second pass because each closure binds the address of the task after it; the last
    // one gets null and posts nothing.
    tasks[i]->task = BindOnce(
        [](TaskAnnotator* annotator, PendingTask* next) {
          if (next) annotator->WillQueueTask("Test PostTask", next);
        },
        &annotator, i + 1 < kChain ? tasks[i + 1].get() : nullptr);
  }
  annotator.WillQueueTask("Test PostTask", tasks[0].get());
  // The order matters: running task i is what annotates task i + 1, whose backtrace becomes that
  // of task i with Pc(i) put in front.
  for (int i = 0; i < kChain; ++i) annotator.RunTask(*tasks[i]);

  // The backtrace has four slots. Task 4 has four ancestors and just fits; task 5 has five, so the
  // oldest, Pc(0), drops out and the overflow flag is set.
  const Backtrace expected[kChain] = {
      {},
      {Pc(0)},
      {Pc(1), Pc(0)},
      {Pc(2), Pc(1), Pc(0)},
      {Pc(3), Pc(2), Pc(1), Pc(0)},
      {Pc(4), Pc(3), Pc(2), Pc(1)},
      {Pc(5), Pc(4), Pc(3), Pc(2)},
  };
  const bool expected_overflow[kChain] = {false, false, false, false, false, true, true};
  for (int i = 0; i < kChain; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tasks[i]->task_backtrace, expected[i]);
    EXPECT_EQ(tasks[i]->task_backtrace_overflow, expected_overflow[i]);
  }
}

// The first WillQueueTask runs inside first_parent and records Pc(1). The second runs inside
// second_parent but leaves the backtrace as it was, so Pc(2) does not appear.
TEST(TaskAnnotatorTest, RequeuedTaskKeepsItsBacktrace) {
  TaskAnnotator annotator;
  PendingTask first_parent(LocationNumber(1), OnceClosure());
  PendingTask second_parent(LocationNumber(2), OnceClosure());
  PendingTask task(LocationNumber(3), BindOnce(&Nothing));
  first_parent.task = BindOnce(&TaskAnnotator::WillQueueTask, &annotator, "Test PostTask", &task);
  second_parent.task = BindOnce(&TaskAnnotator::WillQueueTask, &annotator, "Test PostTask", &task);
  annotator.RunTask(first_parent);
  annotator.RunTask(second_parent);
  EXPECT_EQ(task.task_backtrace, (Backtrace{Pc(1)}));
}

TEST(TaskAnnotatorTest, IpcContextOfThePostingThreadIsCopied) {
  TaskAnnotator annotator;
  const TaskAnnotator::IpcContext context{0x1234, "vyro.Interface"};
  PendingTask inside(LocationNumber(1), BindOnce(&Nothing));
  {
    // The context applies only within this block: `inside` is stamped and keeps the values after
    // the block ends, while `outside`, queued later, gets hash 0 and a null name.
    TaskAnnotator::ScopedSetIpcContext scope(&context);
    annotator.WillQueueTask("Test PostTask", &inside);
  }
  EXPECT_EQ(inside.ipc_hash, 0x1234u);
  EXPECT_STREQ(inside.ipc_interface_name, "vyro.Interface");

  PendingTask outside(LocationNumber(2), BindOnce(&Nothing));
  annotator.WillQueueTask("Test PostTask", &outside);
  EXPECT_EQ(outside.ipc_hash, 0u);
  EXPECT_EQ(outside.ipc_interface_name, nullptr);
}

TEST(TaskAnnotatorTest, RunTaskMakesTheTaskCurrentAndNestedRunsRestore) {
  TaskAnnotator annotator;
  PendingTask inner(LocationNumber(2), OnceClosure());
  PendingTask outer(LocationNumber(1), OnceClosure());
  std::vector<const PendingTask*> seen;
  inner.task = BindOnce([](std::vector<const PendingTask*>* seen) {
    seen->push_back(TaskAnnotator::CurrentTaskForThread());
  }, &seen);
  outer.task = BindOnce(
      [](TaskAnnotator* annotator, PendingTask* inner, std::vector<const PendingTask*>* seen) {
        // Read before and after the nested run. The second reading shows that RunTask put `outer`
        // back when `inner` finished, giving outer, inner, outer.
        seen->push_back(TaskAnnotator::CurrentTaskForThread());
        annotator->RunTask(*inner);
        seen->push_back(TaskAnnotator::CurrentTaskForThread());
      },
      &annotator, &inner, &seen);
  EXPECT_EQ(TaskAnnotator::CurrentTaskForThread(), nullptr);
  annotator.RunTask(outer);
  EXPECT_EQ(TaskAnnotator::CurrentTaskForThread(), nullptr);
  EXPECT_EQ(seen, (std::vector<const PendingTask*>{&outer, &inner, &outer}));
  // The closures were released by their runs.
  EXPECT_FALSE(outer.task);
  EXPECT_FALSE(inner.task);
}

TEST(TaskAnnotatorTest, ClosureIsReleasedRightAfterItsRun) {
  TaskAnnotator annotator;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // Moving `alive` in leaves the closure as the only owner, so the weak pointer expires when the
  // bound state is destroyed. `task` itself still exists at the check, so its destructor cannot be
  // what released it.
  PendingTask task(LocationNumber(1), BindOnce([](std::shared_ptr<int>) {}, std::move(alive)));
  annotator.RunTask(task);
  EXPECT_TRUE(watch.expired());
}

TEST(TaskAnnotatorTest, TaskRunObserverSeesEveryRun) {
  static const PendingTask* observed = nullptr;
  TaskAnnotator::SetTaskRunObserver([](const PendingTask& task) { observed = &task; });
  TaskAnnotator annotator;
  PendingTask task(LocationNumber(1), BindOnce(&Nothing));
  annotator.RunTask(task);
  // The observer belongs to no single annotator, so without this reset it would go on being called
  // in later tests.
  TaskAnnotator::SetTaskRunObserver(nullptr);
  EXPECT_EQ(observed, &task);
}

TEST(TaskAnnotatorDeathTest, RunningATaskWithoutClosureStops) {
  TaskAnnotator annotator;
  PendingTask task(LocationNumber(1), OnceClosure());
  EXPECT_DEATH(annotator.RunTask(task), "a task to run has no closure");
}

TEST(TaskAnnotatorTest, FlowIdJoinsSequenceNumberAndAnnotatorAddress) {
  TaskAnnotator annotator;
  PendingTask task(LocationNumber(1), BindOnce(&Nothing));
  // As an unsigned 32-bit value -2 is 0xFFFFFFFE, and that forms the upper half of the expected
  // id.
  task.sequence_num = -2;
  // Only the low 32 bits of the address are used, so they do not overlap the sequence number in
  // the upper half; the seed is then XORed over both.
  const uint64_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&annotator));
  EXPECT_EQ(annotator.GetTaskTraceID(task),
            ((uint64_t{0xFFFFFFFEu} << 32) | address) ^ trace_event::PerProcessFlowIdSeed());
  // The same id at the post and at the run.
  const uint64_t at_post = annotator.GetTaskTraceID(task);
  annotator.WillQueueTask("Test PostTask", &task);
  EXPECT_EQ(annotator.GetTaskTraceID(task), at_post);
}

class FixedClock : public TickSource {
 public:
  TickTime NowTicks() const override {
    ++reads;
    return TickTime::FromMicroseconds(100);
  }
  mutable int reads = 0;
};

// Each tracker becomes the thread's current one and gives way to the enclosing one when destroyed,
// down to null. The clock readings are checked after both are gone, so the count covers their
// destructors too.
TEST(LongTaskTrackerTest, TrackersNestAndReadNoClockWhileTheCategoryIsOff) {
  FixedClock clock;
  TaskAnnotator annotator;
  PendingTask task(LocationNumber(1), BindOnce(&Nothing));
  EXPECT_EQ(TaskAnnotator::CurrentLongTaskTrackerForThread(), nullptr);
  {
    TaskAnnotator::LongTaskTracker outer(&clock, task, &annotator);
    EXPECT_EQ(TaskAnnotator::CurrentLongTaskTrackerForThread(), &outer);
    {
      TaskAnnotator::LongTaskTracker inner(&clock, task, &annotator);
      EXPECT_EQ(TaskAnnotator::CurrentLongTaskTrackerForThread(), &inner);
    }
    EXPECT_EQ(TaskAnnotator::CurrentLongTaskTrackerForThread(), &outer);
    EXPECT_EQ(outer.is_tracing(), TRACE_EVENT_CATEGORY_ENABLED("scheduler.long_tasks"));
  }
  EXPECT_EQ(TaskAnnotator::CurrentLongTaskTrackerForThread(), nullptr);
  EXPECT_EQ(clock.reads, 0);
}

// The flow started at the post is continued by the run event's flow id.
TEST(TaskAnnotatorTraceTest, PostAndRunEventsShareTheFlowId) {
  // The session has to be running before WillQueueTask, whose event carries the first half of the
  // flow.
  test::TestTraceSession session({"toplevel.flow"});
  TaskAnnotator annotator;
  PendingTask task(LocationNumber(1), BindOnce(&Nothing));
  task.sequence_num = 77;
  annotator.WillQueueTask("Test PostTask", &task);
  {
    TRACE_EVENT("toplevel.flow", "RunTask", [&](trace_event::EventContext& context) {
      annotator.EmitTaskLocation(context, task);
      annotator.EmitTaskFlow(context, task);
    });
    annotator.RunTask(task);
  }
  const std::vector<test::TraceEventRecord> events = session.Stop();
  const auto posts = test::EventsNamed(events, "Test PostTask");
  const auto runs = test::EventsNamed(events, "RunTask");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(runs.size(), 1u);
  const uint64_t id = annotator.GetTaskTraceID(task);
  EXPECT_EQ(posts[0].flow_ids, (std::vector<uint64_t>{id}));
  EXPECT_EQ(runs[0].flow_ids, (std::vector<uint64_t>{id}));
  // The run names its posting location through an interned entry.
  const auto locations =
      test::InternedEntries(events, trace_event::kInternedSourceLocations);
  bool found = false;
  for (const test::InternedEntryRecord& entry : locations) {
    // String 2 of an entry is compared with the file name given by LocationNumber; one match is
    // enough.
    auto file = entry.strings.find(2);
    if (file != entry.strings.end() && file->second == "post.cc") found = true;
  }
  EXPECT_TRUE(found);
}

// A clock that answers its readings in turn.
class ScriptedClock : public TickSource {
 public:
  explicit ScriptedClock(std::vector<int64_t> readings) : readings_(std::move(readings)) {}
  TickTime NowTicks() const override {
    // at() rejects an index past the end, so a clock read more often than scripted fails the test.
    return TickTime::FromMicroseconds(readings_.at(next_++));
  }

 private:
  std::vector<int64_t> readings_;
  mutable size_t next_ = 0;
};

TEST(LongTaskTrackerTraceTest, TasksOfFourMillisecondsOrMoreAreMarked) {
  struct Case {
    int64_t duration_us;
    bool marked;
  };
  // The threshold is inclusive: 3999 us leaves no mark, while 4000 us, exactly 4 ms, does.
  for (const Case& c : {Case{3999, false}, Case{4000, true}, Case{250000, true}}) {
    SCOPED_TRACE(c.duration_us);
    test::TestTraceSession session({"scheduler.long_tasks"});
    // One reading for the start and one for the end; a duration of 4000 gives 1000000 and 1004000.
    ScriptedClock clock({1000000, 1000000 + c.duration_us});
    TaskAnnotator annotator;
    PendingTask task(LocationNumber(2), BindOnce(&Nothing));
    {
      TaskAnnotator::LongTaskTracker tracker(&clock, task, &annotator);
      EXPECT_TRUE(tracker.is_tracing());
      annotator.RunTask(task);
    }
    const std::vector<test::TraceEventRecord> events = session.Stop();
    const auto slices = test::EventsNamed(events, "LongTaskTracker");
    ASSERT_EQ(slices.size(), c.marked ? 1u : 0u);
    if (!c.marked) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // The expected timestamp is in nanoseconds: 1000000 us becomes 1000000000.
    EXPECT_EQ(slices[0].timestamp, 1000000u * 1000u);
    ASSERT_TRUE(slices[0].track_uuid.has_value());
    // The end closes the slice on the same track at the end time.
    bool ended = false;
    for (const test::TraceEventRecord& event : events) {
      // The end event has no name, so it is recognised by that and by sharing the track of the
      // start.
      if (event.name || event.track_uuid != slices[0].track_uuid) continue;
      EXPECT_EQ(event.timestamp, static_cast<uint64_t>(1000000 + c.duration_us) * 1000u);
      ended = true;
    }
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace base
