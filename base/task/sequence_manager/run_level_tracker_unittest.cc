/*
 * Drives a RunLevelTracker through the controller's steps and checks the run depth, the current
 * state, the profiler metadata, the histograms and the trace events that result. The fixture
 * supplies a tick clock that moves only when told to and a settable thread CPU clock, so interval
 * lengths are exact. Measuring is off until a test calls SampleEveryInterval, which has to come
 * before the activation that is to be measured. Histogram counts add up over the whole process, so
 * tests compare readings taken before and after their steps. A trace session sees only steps made
 * while it is open, and its events are read from Stop.
 */
#include "base/task/sequence_manager/run_level_tracker.h"

#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics/base_histogram.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/sub_sampler.h"
#include "base/metrics/test/histogram_counts.h"
#include "base/profiler/profiler_metadata_recorder.h"
#include "base/synchronization/lock.h"
#include "base/test/test_trace_session.h"
#include "base/trace_event/trace_event.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using State = RunLevelTracker::State;

// Time starts at 5 s and stands still until Advance. Steps with no Advance between them therefore
// share one timestamp, and an interval is exactly as long as the advances made inside it.
class FakeClock : public TickSource {
 public:
  TickTime NowTicks() const override { return now_; }
  void Advance(int64_t microseconds) { now_ = now_ + TimeSpan::FromMicroseconds(microseconds); }
  TickTime now() const { return now_; }

 private:
  TickTime now_ = TickTime::FromMicroseconds(5'000'000);
};

// The thread CPU clock the tracker reads, driven by the test.
int64_t g_fake_cpu_us = 0;
// While false, a level that becomes active makes no draw, so neither its interval nor the idle
// time after it is measured.
bool g_fake_cpu_supported = true;
// RunLevelCpuClock holds plain function pointers, so these lambdas cannot capture anything. That
// is why the fake readings live in globals, which the fixture's constructor resets for its next
// test.
const internal::RunLevelCpuClock kFakeCpuClock = {
    [] { return g_fake_cpu_supported; },
    [] { return ThreadCpuTime::FromMicroseconds(g_fake_cpu_us); },
};

// The thread's "ThreadController active" profiler metadata, if set.
std::optional<int64_t> ActiveMetadata() {
  ProfilerMetadataRecorder& recorder = ProfilerMetadataRecorder::Get();
  const uint64_t hash = HashHistogramName("ThreadController active");
  // Held over the whole walk, so that the slots cannot be reorganised between reading the count
  // and reading the items.
  AutoLock lock(recorder.read_lock());
  for (size_t i = 0; i < recorder.used(); ++i) {
    const ProfilerMetadataRecorder::Item& item = recorder.item(i);
    // An inactive slot is skipped rather than ending the search, because an active item may follow
    // it. Items with a key are passed over, since the tracker's metadata is matched by name alone.
    if (!item.active.load() || item.name_hash != hash || item.key) continue;
    if (item.thread_id != ::GetCurrentThreadId()) continue;
    return item.value;
  }
  return std::nullopt;
}

// The order is relied upon: tests pick a family by index (0 idle, 1 wall, 2 off-CPU, 3 on-CPU, 4
// percentage), and the expected vectors list their counts in this order.
constexpr const char* kBaseNames[] = {
    "Scheduling.ThreadController.IdleDuration",
    "Scheduling.ThreadController.ActiveIntervalDuration",
    "Scheduling.ThreadController.ActiveIntervalOffCpuDuration",
    "Scheduling.ThreadController.ActiveIntervalOnCpuDuration",
    "Scheduling.ThreadController.ActiveIntervalOnCpuPercentage",
};
// With five families this gives 15 totals, where family f and class c sit at index 3 * f + c. The
// "Medium" count of ActiveIntervalDuration, for example, is at 3 * 1 + 2 = 5.
constexpr const char* kClasses[] = {"Any", "Short", "Medium"};

// The fixed ".Other" matches the tracker's empty thread name. The first family and class give
// "Scheduling.ThreadController.IdleDuration.Any.Other".
std::string HistogramName(const char* base, const char* klass) {
  return std::string(base) + "." + klass + ".Other";
}

// Total counts of every "Scheduling.ThreadController.*" histogram, in the
// order of kBaseNames x kClasses.
std::vector<int32_t> AllTotals() {
  std::vector<int32_t> totals;
  for (const char* base : kBaseNames) {
    for (const char* klass : kClasses) {
      totals.push_back(test::HistogramTotalCount(HistogramName(base, klass)));
    }
  }
  return totals;
}

// Both vectors must come from AllTotals: `after` is indexed by the size of `before`, with no check
// that the lengths agree.
std::vector<int32_t> Delta(const std::vector<int32_t>& before, const std::vector<int32_t>& after) {
  std::vector<int32_t> delta(before.size());
  for (size_t i = 0; i < before.size(); ++i) delta[i] = after[i] - before[i];
  return delta;
}

// Gives the high-resolution query one fixed answer, so that results do not depend on the clock
// hardware of the machine running the tests.
bool AlwaysHighResolution() { return true; }

// Installs process-wide overrides in the constructor and takes them back in the destructor, so
// tests in one process do not affect each other. A test should pop the levels it pushed on
// `tracker_`: members are destroyed after the destructor's body, when the fake CPU clock is no
// longer installed.
class RunLevelTrackerTest : public testing::Test {
 public:
  RunLevelTrackerTest() {
    // Without this, the draw with probability 0.001 would now and then add a measured interval and
    // make the exact count checks fail at random.
    SubSampler::SetNeverSampleForTesting(true);
    internal::SetRunLevelCpuClockForTesting(&kFakeCpuClock);
    previous_query_ = base::internal::SetHighResolutionQueryForTesting(&AlwaysHighResolution);
    g_fake_cpu_us = 0;
    g_fake_cpu_supported = true;
  }
  ~RunLevelTrackerTest() override {
    SubSampler::SetAlwaysSampleForTesting(false);
    SubSampler::SetNeverSampleForTesting(false);
    internal::SetRunLevelCpuClockForTesting(nullptr);
    base::internal::SetHighResolutionQueryForTesting(previous_query_);
  }

  // The constructor's never-sample switch stays on, so the tests depend on always-sample taking
  // precedence. The draw is made when a level goes from idle to active, so an interval already
  // running stays unmeasured.
  static void SampleEveryInterval() { SubSampler::SetAlwaysSampleForTesting(true); }

  // Calls with a LazyNow on the fake clock.
  void RunLoopStarted() {
    // Each step gets a new LazyNow, because one kept across an Advance could still hold the
    // earlier time.
    LazyNow now(&clock_);
    tracker_.OnRunLoopStarted(State::kSelectingNextTask, &now);
  }
  void WorkStarted() {
    LazyNow now(&clock_);
    tracker_.OnWorkStarted(&now);
  }
  // `depth` is the run depth noted when the work item started. A value below the present number of
  // levels means that a nested level was pushed during the item and has to be popped.
  void WorkEnded(int32_t depth) {
    LazyNow now(&clock_);
    tracker_.OnWorkEnded(&now, depth);
  }
  void Idle() {
    LazyNow now(&clock_);
    tracker_.OnIdle(&now);
  }

  // Declared before `tracker_` so that it is built first and destroyed last; the tracker's
  // destructor still reads this clock.
  FakeClock clock_;
  // Bound to the thread that builds the fixture, which also runs the test body. A wake-up counts
  // as remote only when it comes from another thread.
  RunLevelTracker tracker_{AssociatedThreadId::CreateBound(), &clock_};

 private:
  base::internal::HighResolutionQuery previous_query_ = nullptr;
};

// An empty stack has no current level to change, so these three steps leave depth 0, kIdle and no
// metadata. OnRunLoopEnded is stricter and stops the process, as the death test below shows.
TEST_F(RunLevelTrackerTest, StepsWithoutLevelsDoNothing) {
  WorkStarted();
  WorkEnded(0);
  Idle();
  EXPECT_EQ(tracker_.num_run_levels(), 0u);
  EXPECT_EQ(tracker_.current_state(), State::kIdle);
  EXPECT_EQ(ActiveMetadata(), std::nullopt);
}

// One run loop through the controller's steps, and a run loop nested in a
// task: the state after each step and the run depth.
TEST_F(RunLevelTrackerTest, StatesAndDepthFollowTheControllerSteps) {
  struct Step {
    const char* what;
    void (*run)(RunLevelTrackerTest&);
    size_t depth;
    State state;
  };
  // The rows form one continuous scenario on a single tracker, so each depends on those before it
  // and none can be moved alone. After "nested quit" the state is kRunningWorkItem again, because
  // the outer level kept its state while the nested one was current.
  const Step steps[] = {
      {"run", [](RunLevelTrackerTest& t) { t.RunLoopStarted(); }, 1, State::kSelectingNextTask},
      {"work", [](RunLevelTrackerTest& t) { t.WorkStarted(); }, 1, State::kRunningWorkItem},
      {"end", [](RunLevelTrackerTest& t) { t.WorkEnded(1); }, 1, State::kSelectingNextTask},
      {"idle", [](RunLevelTrackerTest& t) { t.Idle(); }, 1, State::kIdle},
      {"wake", [](RunLevelTrackerTest& t) { t.WorkStarted(); }, 1, State::kRunningWorkItem},
      {"nested run", [](RunLevelTrackerTest& t) { t.RunLoopStarted(); }, 2,
       State::kSelectingNextTask},
      {"nested work", [](RunLevelTrackerTest& t) { t.WorkStarted(); }, 2,
       State::kRunningWorkItem},
      {"nested end", [](RunLevelTrackerTest& t) { t.WorkEnded(2); }, 2,
       State::kSelectingNextTask},
      {"nested idle", [](RunLevelTrackerTest& t) { t.Idle(); }, 2, State::kIdle},
      {"nested quit", [](RunLevelTrackerTest& t) { t.tracker_.OnRunLoopEnded(); }, 1,
       State::kRunningWorkItem},
      {"task ends", [](RunLevelTrackerTest& t) { t.WorkEnded(1); }, 1,
       State::kSelectingNextTask},
      {"quit", [](RunLevelTrackerTest& t) { t.tracker_.OnRunLoopEnded(); }, 0, State::kIdle},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run(*this);
    EXPECT_EQ(tracker_.num_run_levels(), step.depth);
    EXPECT_EQ(tracker_.current_state(), step.state);
  }
}

// Work items dispatched by a native loop inside a running task get a level
// of their own, which the end of the task pops.
TEST_F(RunLevelTrackerTest, WorkInsideRunningWorkPushesANestedLevel) {
  RunLoopStarted();
  WorkStarted();  // the task
  WorkStarted();  // a native item inside it
  EXPECT_EQ(tracker_.num_run_levels(), 2u);
  EXPECT_EQ(tracker_.current_state(), State::kRunningWorkItem);
  // The native item started at depth 2, which equals the number of levels, so nothing is popped.
  // The nested level only returns to selecting and stays for the next native item.
  WorkEnded(2);
  EXPECT_EQ(tracker_.num_run_levels(), 2u);
  EXPECT_EQ(tracker_.current_state(), State::kSelectingNextTask);
  WorkStarted();  // a second native item reuses the nested level
  EXPECT_EQ(tracker_.num_run_levels(), 2u);
  WorkEnded(2);
  // The task started at depth 1 while two levels exist, so the nested level is popped first and
  // the outer one then moves from running to selecting.
  WorkEnded(1);  // the task ends
  EXPECT_EQ(tracker_.num_run_levels(), 1u);
  EXPECT_EQ(tracker_.current_state(), State::kSelectingNextTask);
  tracker_.OnRunLoopEnded();
  EXPECT_EQ(tracker_.num_run_levels(), 0u);
}

TEST_F(RunLevelTrackerTest, MetadataCountsActivationsAndIsSetAgainAfterANestedLevel) {
  RunLoopStarted();
  EXPECT_EQ(ActiveMetadata(), 1);
  WorkStarted();  // active to active: no new value
  EXPECT_EQ(ActiveMetadata(), 1);
  WorkEnded(1);
  Idle();
  EXPECT_EQ(ActiveMetadata(), std::nullopt);
  // The count belongs to the level and survives its idle time, so the second activation yields 2
  // rather than starting again at 1.
  WorkStarted();
  EXPECT_EQ(ActiveMetadata(), 2);

  RunLoopStarted();  // nested: the inner level counts from 1
  EXPECT_EQ(tracker_.num_run_levels(), 2u);
  EXPECT_EQ(ActiveMetadata(), 1);
  // Removes the value although the outer level is still active: both levels write the same item of
  // this thread, and the last write counts.
  Idle();
  EXPECT_EQ(ActiveMetadata(), std::nullopt);
  // Popping the nested level puts back the outer level's own value. It is 2 and not 3, because the
  // outer level never went idle and so was not activated again.
  tracker_.OnRunLoopEnded();
  // The outer level still runs the task that ran the nested loop.
  EXPECT_EQ(ActiveMetadata(), 2);

  WorkEnded(1);
  tracker_.OnRunLoopEnded();
  EXPECT_EQ(ActiveMetadata(), std::nullopt);
}

// Levels move when the stack grows; a moved-from level must neither go
// idle nor record anything.
TEST_F(RunLevelTrackerTest, GrowingTheStackMovesLevelsWithoutSideEffects) {
  // With measuring on, a moved-from level that wrongly went idle would show up as an extra
  // histogram count.
  SampleEveryInterval();
  constexpr int kDepth = 40;
  const std::vector<int32_t> before = AllTotals();
  for (int i = 0; i < kDepth; ++i) {
    RunLoopStarted();
    WorkStarted();
    clock_.Advance(10);
  }
  EXPECT_EQ(Delta(before, AllTotals()), std::vector<int32_t>(before.size(), 0));
  // The value is 1 and not 40, because it comes from the innermost level, which has been activated
  // once.
  EXPECT_EQ(ActiveMetadata(), 1);
  const std::string wall = HistogramName(kBaseNames[1], "Any");
  const int32_t wall_before = test::HistogramTotalCount(wall);
  // Unwinds from the innermost level. `i` equals the number of levels, so WorkEnded(i) pops
  // nothing and OnRunLoopEnded pops exactly one: the total is up by 1 after i = 40 and by 40 after
  // i = 1.
  for (int i = kDepth; i > 0; --i) {
    WorkEnded(i);
    tracker_.OnRunLoopEnded();
    // Each pop ends exactly one measured interval.
    EXPECT_EQ(test::HistogramTotalCount(wall), wall_before + (kDepth - i + 1));
  }
  EXPECT_EQ(ActiveMetadata(), std::nullopt);
}

TEST_F(RunLevelTrackerTest, DestroyingTheTrackerEndsTheLevelsLeft) {
  SampleEveryInterval();
  const std::string wall = HistogramName(kBaseNames[1], "Any");
  const int32_t before = test::HistogramTotalCount(wall);
  test::TestTraceSession session({"base"});
  {
    // A tracker of its own rather than the fixture's, so that it is destroyed inside the test
    // while the session is still recording and the counts can still be read.
    RunLevelTracker tracker(AssociatedThreadId::CreateBound(), &clock_);
    LazyNow now(&clock_);
    tracker.OnRunLoopStarted(State::kSelectingNextTask, &now);
    tracker.OnRunLoopStarted(State::kSelectingNextTask, &now);
    EXPECT_EQ(ActiveMetadata(), 1);
  }
  // The nested level goes first and sets the outer level's metadata again, then the outer level's
  // own end removes it. The innermost-first order is what leaves nothing set.
  EXPECT_EQ(ActiveMetadata(), std::nullopt);
  EXPECT_EQ(test::HistogramTotalCount(wall), before + 2);
  const std::vector<test::TraceEventRecord> events = session.Stop();
  int begins = 0;
  int ends = 0;
  for (const test::TraceEventRecord& event : events) {
    if (event.type == static_cast<uint64_t>(trace_event::EventType::kSliceBegin)) ++begins;
    if (event.type == static_cast<uint64_t>(trace_event::EventType::kSliceEnd)) ++ends;
  }
  EXPECT_EQ(begins, 2);
  EXPECT_EQ(ends, 2);
}

using RunLevelTrackerDeathTest = RunLevelTrackerTest;

// EXPECT_DEATH runs the call in a child process and matches the text against its error output, so
// the fixture's tracker in this process is untouched.
TEST_F(RunLevelTrackerDeathTest, EndingARunLoopWithoutALevelStopsTheProcess) {
  EXPECT_DEATH(tracker_.OnRunLoopEnded(), "a run loop ended with no run level");
}

// Histograms ------------------------------------------------------------------

// The duration classes of a measured active interval: which histograms of
// the five families it reaches.
TEST_F(RunLevelTrackerTest, MeasuredIntervalRecordsByDurationClass) {
  SampleEveryInterval();
  struct Case {
    int64_t wall_us;
    bool short_class;
    bool medium_class;
  };
  // The values sit on both sides of the limits: 999 us is the last "Short" and 1000 us the first
  // "Medium", 99'999 us is the last "Medium", and from 100'000 us on only "Any" counts. An
  // interval of length 0 is "Short".
  const Case cases[] = {
      {500, true, false},    {0, true, false},       {999, true, false},
      {1000, false, true},   {50'000, false, true},  {99'999, false, true},
      {100'000, false, false}, {150'000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall_us);
    const std::vector<int32_t> before = AllTotals();
    RunLoopStarted();
    // Only the tick clock moves, so the on-CPU time is 0 in each case. Its sample still goes to
    // the class of the wall time: at 50'000 us it lands in "Medium", not in "Short".
    clock_.Advance(c.wall_us);
    tracker_.OnRunLoopEnded();
    const std::vector<int32_t> delta = Delta(before, AllTotals());
    std::vector<int32_t> expected;
    // Builds the expected counts in the order of AllTotals. For 500 us that is {0, 0, 0} for the
    // idle family, followed by {1, 1, 0} four times.
    for (const char* base : kBaseNames) {
      // A popped level never becomes active again, so no idle time.
      const bool idle = base == kBaseNames[0];
      expected.push_back(idle ? 0 : 1);
      expected.push_back(!idle && c.short_class ? 1 : 0);
      expected.push_back(!idle && c.medium_class ? 1 : 0);
    }
    EXPECT_EQ(delta, expected);
  }
}

// Wall, on-CPU and off-CPU times and the percentage of one interval.
TEST_F(RunLevelTrackerTest, MeasuredIntervalSplitsWallTimeByCpuTime) {
  SampleEveryInterval();
  struct Case {
    int64_t wall_ms;
    int64_t cpu_ms;
    int64_t on_ms;
    int64_t off_ms;
    int32_t percentage;
  };
  // On-CPU time is the smaller of CPU and wall time, off-CPU time is the rest of the wall time,
  // and the percentage is rounded down. For {3, 1} that gives 1 ms on, 2 ms off and 1 * 100 / 3 =
  // 33. The wall times all lie between 1 ms and 100 ms, so the samples belong to "Medium", even an
  // off-CPU time of 0.
  const Case cases[] = {
      {50, 20, 20, 30, 40},
      {50, 0, 0, 50, 0},     // a system that reports no CPU time
      {40, 60, 40, 0, 100},  // CPU time beyond the wall time is capped
      {3, 1, 1, 2, 33},
  };
  const std::string medium_wall = HistogramName(kBaseNames[1], "Medium");
  const std::string medium_off = HistogramName(kBaseNames[2], "Medium");
  const std::string medium_on = HistogramName(kBaseNames[3], "Medium");
  const std::string any_percentage = HistogramName(kBaseNames[4], "Any");
  const std::string medium_percentage = HistogramName(kBaseNames[4], "Medium");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall_ms);
    // Samples are looked up by their value in milliseconds. The readings are taken again for each
    // case, since earlier cases and tests may have left samples of the same value.
    const int32_t wall_before = test::HistogramSampleCount(medium_wall, int32_t(c.wall_ms));
    const int32_t off_before = test::HistogramSampleCount(medium_off, int32_t(c.off_ms));
    const int32_t on_before = test::HistogramSampleCount(medium_on, int32_t(c.on_ms));
    const int32_t any_pct_before = test::HistogramSampleCount(any_percentage, c.percentage);
    const int32_t medium_pct_before = test::HistogramSampleCount(medium_percentage, c.percentage);

    // Starts from a CPU reading other than zero, so the check passes only if the tracker uses the
    // difference between two readings and not the reading itself.
    g_fake_cpu_us = 1'000'000;
    RunLoopStarted();
    clock_.Advance(c.wall_ms * 1000);
    g_fake_cpu_us += c.cpu_ms * 1000;
    tracker_.OnRunLoopEnded();

    EXPECT_EQ(test::HistogramSampleCount(medium_wall, int32_t(c.wall_ms)), wall_before + 1);
    EXPECT_EQ(test::HistogramSampleCount(medium_off, int32_t(c.off_ms)), off_before + 1);
    EXPECT_EQ(test::HistogramSampleCount(medium_on, int32_t(c.on_ms)), on_before + 1);
    EXPECT_EQ(test::HistogramSampleCount(any_percentage, c.percentage), any_pct_before + 1);
    EXPECT_EQ(test::HistogramSampleCount(medium_percentage, c.percentage),
              medium_pct_before + 1);
  }
}

TEST(RunLevelOnCpuPercentageTest, RatiosSaturateAndAZeroIntervalIsFullyOnCpu) {
  struct Case {
    int64_t on_us;
    int64_t wall_us;
    int32_t percentage;
  };
  // The helper rounds down (2 of 3 gives 66) and does not cap at 100: the overflow row has a ratio
  // of exactly 2 and gives 200. Intervals stay within 100 because their on-CPU time is limited to
  // the wall time beforehand. A wall time of 0 must be handled apart, as it would otherwise be a
  // divisor.
  const Case cases[] = {
      {0, 0, 100},
      {1, 3, 33},
      {2, 3, 66},
      {500, 500, 100},
      {0, 1000, 0},
      // The product would overflow 64 bits.
      {INT64_MAX / 10, INT64_MAX / 20, 200},
      {INT64_MAX, 1, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_us);
    EXPECT_EQ(internal::OnCpuPercentage(TimeSpan::FromMicroseconds(c.on_us),
                                        TimeSpan::FromMicroseconds(c.wall_us)),
              c.percentage);
  }
}

// The idle time after a measured interval is recorded when the level next
// becomes active; after an unmeasured one it is not measured at all.
TEST_F(RunLevelTrackerTest, IdleTimeIsRecordedOnlyAfterAMeasuredInterval) {
  const std::string idle_any = HistogramName(kBaseNames[0], "Any");
  const std::string idle_medium = HistogramName(kBaseNames[0], "Medium");
  const std::string idle_short = HistogramName(kBaseNames[0], "Short");
  RunLoopStarted();  // not measured
  Idle();
  clock_.Advance(30'000);
  const int32_t any_before = test::HistogramTotalCount(idle_any);
  WorkStarted();
  EXPECT_EQ(test::HistogramTotalCount(idle_any), any_before);

  // Sampling is switched on while the level is running a task. No new draw is made until it has
  // been idle and becomes active again, so the current interval remains unmeasured.
  SampleEveryInterval();
  WorkEnded(1);
  Idle();  // still the unmeasured interval: no idle start
  clock_.Advance(30'000);
  WorkStarted();  // measured from here
  EXPECT_EQ(test::HistogramTotalCount(idle_any), any_before);
  clock_.Advance(2'000);
  WorkEnded(1);
  Idle();
  // The interval that just ended was measured, so the idle time has a known start. The next
  // WorkStarted records 30 ms, which is classed by the idle time's own length and therefore goes
  // to "Medium" and not to "Short".
  clock_.Advance(30'000);
  const int32_t medium_before = test::HistogramSampleCount(idle_medium, 30);
  const int32_t short_before = test::HistogramTotalCount(idle_short);
  WorkStarted();
  EXPECT_EQ(test::HistogramTotalCount(idle_any), any_before + 1);
  EXPECT_EQ(test::HistogramSampleCount(idle_medium, 30), medium_before + 1);
  EXPECT_EQ(test::HistogramTotalCount(idle_short), short_before);
  WorkEnded(1);
  tracker_.OnRunLoopEnded();
}

TEST_F(RunLevelTrackerTest, SelectingToRunningChangesNoMetric) {
  SampleEveryInterval();
  const std::vector<int32_t> before = AllTotals();
  RunLoopStarted();
  // The level stays active through all three tasks, so they make one interval of 3 * 100 = 300 us.
  // It is still open after the loop, hence the zero counts until Idle ends it as a "Short" one.
  for (int i = 0; i < 3; ++i) {
    WorkStarted();
    clock_.Advance(100);
    WorkEnded(1);
  }
  EXPECT_EQ(Delta(before, AllTotals()), std::vector<int32_t>(before.size(), 0));
  Idle();
  const std::vector<int32_t> delta = Delta(before, AllTotals());
  // One interval: the four active families, "Any" and "Short" each.
  EXPECT_EQ(delta, (std::vector<int32_t>{0, 0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0}));
  tracker_.OnRunLoopEnded();
}

TEST_F(RunLevelTrackerTest, NothingIsMeasuredWithoutACpuClock) {
  SampleEveryInterval();
  // Has to be set before the run loop starts, because support matters at the moment a level
  // becomes active. With support, the 5 ms active and 5 ms idle stretches below would both be
  // recorded.
  g_fake_cpu_supported = false;
  const std::vector<int32_t> before = AllTotals();
  RunLoopStarted();
  clock_.Advance(5'000);
  Idle();
  clock_.Advance(5'000);
  WorkStarted();
  WorkEnded(1);
  tracker_.OnRunLoopEnded();
  EXPECT_EQ(Delta(before, AllTotals()), std::vector<int32_t>(before.size(), 0));
}

TEST_F(RunLevelTrackerTest, NeverSampledIntervalsRecordNothing) {
  const std::vector<int32_t> before = AllTotals();
  // Each round has two activations with an idle gap between them, so both the interval and the
  // idle histograms would grow if a draw succeeded.
  for (int i = 0; i < 50; ++i) {
    RunLoopStarted();
    clock_.Advance(2'000);
    Idle();
    clock_.Advance(2'000);
    WorkStarted();
    tracker_.OnRunLoopEnded();
  }
  EXPECT_EQ(Delta(before, AllTotals()), std::vector<int32_t>(before.size(), 0));
}

// With the platform's own CPU clock (which may report 0 for every thread)
// the readings stay within the interval.
TEST_F(RunLevelTrackerTest, PlatformCpuClockGivesASaneSplit) {
  // Support is forced to true, so the interval is measured even where the platform would report no
  // thread CPU clock; only the readings are real.
  const internal::RunLevelCpuClock platform = {[] { return true; }, &ThreadCpuTime::Now};
  internal::SetRunLevelCpuClockForTesting(&platform);
  SampleEveryInterval();
  const std::string on_any = HistogramName(kBaseNames[3], "Any");
  const std::string off_any = HistogramName(kBaseNames[2], "Any");
  const std::string percentage = HistogramName(kBaseNames[4], "Any");
  const int32_t on_before = test::HistogramTotalCount(on_any);
  const int32_t off_before = test::HistogramTotalCount(off_any);
  std::vector<int32_t> percentage_before;
  for (int32_t p = 0; p <= 100; ++p) {
    percentage_before.push_back(test::HistogramSampleCount(percentage, p));
  }
  // The wall time is still the fake 50 ms while the CPU time is real, so the exact split cannot be
  // predicted. Only the number of samples and the range of the percentage are checked.
  RunLoopStarted();
  clock_.Advance(50'000);
  tracker_.OnRunLoopEnded();
  EXPECT_EQ(test::HistogramTotalCount(on_any), on_before + 1);
  EXPECT_EQ(test::HistogramTotalCount(off_any), off_before + 1);
  int32_t in_range = 0;
  // Adds up the growth at each value from 0 to 100. A sum of 1 means that the single percentage
  // sample fell inside that range.
  for (int32_t p = 0; p <= 100; ++p) {
    in_range += test::HistogramSampleCount(percentage, p) - percentage_before[p];
  }
  EXPECT_EQ(in_range, 1);
}

// Trace -----------------------------------------------------------------------

uint64_t Nanoseconds(TickTime time) { return uint64_t(time.ToMicroseconds()) * 1000; }

// Begins are filtered by name but ends are kept by type alone, so the expected sizes hold only if
// the session records no other slices.
std::vector<test::TraceEventRecord> ActiveSliceEvents(
    const std::vector<test::TraceEventRecord>& events) {
  std::vector<test::TraceEventRecord> slices;
  for (const test::TraceEventRecord& event : events) {
    if (event.type == static_cast<uint64_t>(trace_event::EventType::kSliceBegin) &&
        event.name != "ThreadController active") {
      continue;
    }
    if (event.type == static_cast<uint64_t>(trace_event::EventType::kSliceBegin) ||
        event.type == static_cast<uint64_t>(trace_event::EventType::kSliceEnd)) {
      slices.push_back(event);
    }
  }
  return slices;
}

TEST_F(RunLevelTrackerTest, RunLoopQuitBeforeAnyTaskTracesOneSlice) {
  test::TestTraceSession session({"base"});
  const TickTime start = clock_.now();
  RunLoopStarted();
  // No task runs, so the slice comes from the selecting state alone. Its end lies 700 us, or
  // 700'000 ns in trace time, after its begin.
  clock_.Advance(700);
  tracker_.OnRunLoopEnded();
  const auto slices = ActiveSliceEvents(session.Stop());
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].type, static_cast<uint64_t>(trace_event::EventType::kSliceBegin));
  EXPECT_EQ(slices[0].timestamp, Nanoseconds(start));
  EXPECT_EQ(slices[0].categories, std::vector<std::string>{"base"});
  // Without "wakeup.flow" the slice carries no flow.
  EXPECT_TRUE(slices[0].terminating_flow_ids.empty());
  EXPECT_TRUE(slices[0].flow_ids.empty());
  EXPECT_EQ(slices[1].type, static_cast<uint64_t>(trace_event::EventType::kSliceEnd));
  EXPECT_EQ(slices[1].timestamp, Nanoseconds(start + TimeSpan::FromMicroseconds(700)));
}

TEST_F(RunLevelTrackerTest, SliceFollowsIdleAndActiveButNotSelectingToRunning) {
  test::TestTraceSession session({"base"});
  RunLoopStarted();  // begin
  WorkStarted();
  WorkEnded(1);
  WorkStarted();
  WorkEnded(1);
  Idle();  // end
  // Going from idle to idle is no change of activity, so no second end is written.
  Idle();
  WorkStarted();  // begin
  tracker_.OnRunLoopEnded();  // end
  const auto slices = ActiveSliceEvents(session.Stop());
  std::vector<uint64_t> types;
  for (const auto& slice : slices) types.push_back(slice.type);
  const uint64_t begin = static_cast<uint64_t>(trace_event::EventType::kSliceBegin);
  const uint64_t end = static_cast<uint64_t>(trace_event::EventType::kSliceEnd);
  EXPECT_EQ(types, (std::vector<uint64_t>{begin, end, begin, end}));
}

// A session that starts while a level is active sees no end of a slice
// whose begin it never received.
TEST_F(RunLevelTrackerTest, SliceEndGoesOnlyWhereTheBeginWent) {
  RunLoopStarted();
  test::TestTraceSession session({"base"});
  // Ends a slice whose begin came before the session, so the session must receive nothing here.
  // Otherwise it would hold three events, starting with an end that has no begin.
  Idle();
  WorkStarted();
  tracker_.OnRunLoopEnded();
  const auto slices = ActiveSliceEvents(session.Stop());
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].type, static_cast<uint64_t>(trace_event::EventType::kSliceBegin));
  EXPECT_EQ(slices[1].type, static_cast<uint64_t>(trace_event::EventType::kSliceEnd));
}

// A wake-up from another thread starts the flow that the next active slice
// ends; one from the bound thread is an instant without a flow.
TEST_F(RunLevelTrackerTest, CrossThreadWakeUpFlowEndsInTheActiveSlice) {
  test::TestTraceSession session({"base", "wakeup.flow"});
  std::thread other([this] { tracker_.RecordScheduleWork(); });
  // Joining first makes sure the remote wake-up is recorded before the run loop starts, so that
  // the flow exists when the active slice ends it.
  other.join();
  tracker_.RecordScheduleWork();
  RunLoopStarted();
  tracker_.OnRunLoopEnded();
  const std::vector<test::TraceEventRecord> events = session.Stop();

  // Recomputes the id independently of the tracker: its address combined by XOR with the
  // per-process seed, so that equal addresses in two processes do not give the same flow.
  const uint64_t id = reinterpret_cast<uintptr_t>(&tracker_) ^ trace_event::PerProcessFlowIdSeed();
  EXPECT_EQ(tracker_.wake_up_flow_id(), id);
  const auto remote = test::EventsNamed(events, "ScheduleWork");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].categories, std::vector<std::string>{"wakeup.flow"});
  EXPECT_EQ(remote[0].type, static_cast<uint64_t>(trace_event::EventType::kInstant));
  EXPECT_EQ(remote[0].flow_ids, std::vector<uint64_t>{id});
  const auto self = test::EventsNamed(events, "ScheduleWorkToSelf");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_TRUE(self[0].flow_ids.empty());
  // One match is expected although the slice has both a begin and an end, since only the begin is
  // found under this name.
  const auto active = test::EventsNamed(events, "ThreadController active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].terminating_flow_ids, std::vector<uint64_t>{id});
}

// Before binding no thread is the bound one, so every wake-up is remote.
TEST(RunLevelTrackerUnboundTest, WakeUpOfAnUnboundTrackerIsRemote) {
  FakeClock clock;
  // Created and used on the same thread, yet its wake-up is expected to be remote, because the
  // thread-binding record names no thread. No level is started, so the fixture's sampling and CPU
  // clock overrides are not needed.
  RunLevelTracker tracker(AssociatedThreadId::CreateUnbound(), &clock);
  test::TestTraceSession session({"wakeup.flow"});
  tracker.RecordScheduleWork();
  const std::vector<test::TraceEventRecord> events = session.Stop();
  EXPECT_EQ(test::EventsNamed(events, "ScheduleWork").size(), 1u);
  EXPECT_TRUE(test::EventsNamed(events, "ScheduleWorkToSelf").empty());
}

}  // namespace
}  // namespace base::sequence_manager
