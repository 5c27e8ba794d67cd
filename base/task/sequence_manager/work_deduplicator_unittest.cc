/*
 * Checks the deduplicator's answers and its state bits, first one operation at a time and then
 * under contention. The table test replays short scripts of operations on a fresh object and
 * compares both the answer and the state after each step. The threaded test lets several threads
 * race for one idle state and counts how many are told to schedule.
 */
#include "base/task/sequence_manager/work_deduplicator.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

constexpr ShouldScheduleWork kYes = ShouldScheduleWork::kScheduleImmediate;
constexpr ShouldScheduleWork kNo = ShouldScheduleWork::kNotNeeded;

// The two outcomes of DidCheckForMoreWork are separate operations, so a table row needs no
// argument.
enum class Op {
  kBind,
  kWorkRequested,
  kDelayedWorkRequested,
  kWorkStarted,
  kWillCheck,
  kDidCheckImmediate,
  kDidCheckNotImmediate,
};

struct Step {
  Op op;
  // The answer expected (ignored for the operations that give none).
  ShouldScheduleWork answer;
  int32_t state_after;
};

// Operations without an answer come back as kNo, so their rows list kNo and the caller can compare
// each step alike.
ShouldScheduleWork Apply(WorkDeduplicator& dedup, Op op) {
  switch (op) {
    case Op::kBind:
      return dedup.BindToCurrentThread();
    case Op::kWorkRequested:
      return dedup.OnWorkRequested();
    case Op::kDelayedWorkRequested:
      return dedup.OnDelayedWorkRequested();
    case Op::kWorkStarted:
      dedup.OnWorkStarted();
      return kNo;
    case Op::kWillCheck:
      dedup.WillCheckForMoreWork();
      return kNo;
    case Op::kDidCheckImmediate:
      return dedup.DidCheckForMoreWork(true);
    case Op::kDidCheckNotImmediate:
      return dedup.DidCheckForMoreWork(false);
  }
  // Each enumerator returns inside the switch; this only gives the function a result on the
  // remaining path.
  return kNo;
}

TEST(WorkDeduplicatorTest, TransitionTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a request before binding is delivered at binding",
       {{Op::kWorkRequested, kNo, 2}, {Op::kWorkRequested, kNo, 2}, {Op::kBind, kYes, 6}}},
      {"binding with nothing requested",
       {{Op::kBind, kNo, 4}, {Op::kDelayedWorkRequested, kYes, 4}}},
      {"only the first request of an idle thread reaches the pump",
       {{Op::kBind, kNo, 4},
        {Op::kWorkRequested, kYes, 6},
        {Op::kWorkRequested, kNo, 6},
        {Op::kDelayedWorkRequested, kNo, 6}}},
      {"requests during DoWork cost nothing; the check reports them",
       {{Op::kBind, kNo, 4},
        {Op::kWorkStarted, kNo, 5},
        {Op::kWorkRequested, kNo, 7},
        {Op::kDelayedWorkRequested, kNo, 7},
        {Op::kWillCheck, kNo, 5},
        {Op::kWorkRequested, kNo, 7},
        {Op::kDidCheckNotImmediate, kYes, 6}}},
      {"DoWork that finds nothing more goes idle",
       {{Op::kBind, kNo, 4},
        {Op::kWorkStarted, kNo, 5},
        {Op::kWillCheck, kNo, 5},
        {Op::kDidCheckNotImmediate, kNo, 4},
        {Op::kWorkRequested, kYes, 6}}},
      {"immediate next work keeps the thread pending",
       {{Op::kBind, kNo, 4},
        {Op::kWorkStarted, kNo, 5},
        {Op::kWillCheck, kNo, 5},
        {Op::kDidCheckImmediate, kYes, 6},
        {Op::kWorkRequested, kNo, 6}}},
      {"a pending request is taken by the next DoWork",
       {{Op::kBind, kNo, 4},
        {Op::kWorkRequested, kYes, 6},
        {Op::kWorkStarted, kNo, 5},
        {Op::kWillCheck, kNo, 5},
        {Op::kDidCheckNotImmediate, kNo, 4}}},
  };
  for (const Case& c : cases) {
    // An unbound id is enough, because binding is modelled by the state bit that Op::kBind sets.
    WorkDeduplicator dedup(AssociatedThreadId::CreateUnbound());
    EXPECT_EQ(dedup.state(), 0) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(Apply(dedup, step.op), step.answer) << c.name << ", step " << i;
      EXPECT_EQ(dedup.state(), step.state_after) << c.name << ", step " << i;
    }
  }
}

// Many threads asking an idle thread for work: exactly one of them is told
// to wake the pump.
TEST(WorkDeduplicatorTest, ConcurrentRequestsScheduleOnce) {
  // Repeated because a single round may happen to run the threads one after another.
  for (int round = 0; round < 20; ++round) {
    WorkDeduplicator dedup(AssociatedThreadId::CreateUnbound());
    // Moves the state from 0 to 4, the only state in which a request is told to schedule; without
    // it the count would stay 0.
    dedup.BindToCurrentThread();
    std::atomic<int> told_to_schedule{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          // Of the 400 requests, the one whose atomic update finds 4 leaves 6 behind, and the
          // other 399 find 6 and get kNo.
          if (dedup.OnWorkRequested() == kYes) told_to_schedule.fetch_add(1);
        }
      });
    }
    // The threads use this round's locals by reference, so they must end before the counter is
    // read and the locals go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(told_to_schedule.load(), 1);
    EXPECT_EQ(dedup.state(), 6);
  }
}

}  // namespace
}  // namespace base::sequence_manager
