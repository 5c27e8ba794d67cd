/*
 * Drives the wake-up queues with fake task queues and checks when queues are woken and what the
 * manager is told. Wake-ups arrive in two ways: a test publishes one directly, or posts a delayed
 * task and lets the fake queue publish it. Time then advances through an explicit tick handed to
 * the move step, and the tests read back heap positions, enqueue orders and the manager's recorded
 * reports. The last test compares the whole heap with a simple map after each random operation.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/test/fake_task_queue.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeTaskQueue;
using test::MakeTestTask;
using test::RecordingSequenceManager;
using test::T;

constexpr DelayPolicy kNoSooner = DelayPolicy::kFlexibleNoSooner;
constexpr DelayPolicy kPreferEarly = DelayPolicy::kFlexiblePreferEarly;
constexpr DelayPolicy kPrecise = DelayPolicy::kPrecise;
constexpr WakeUpResolution kLow = WakeUpResolution::kLow;
constexpr WakeUpResolution kHigh = WakeUpResolution::kHigh;

// Times are in microseconds, so W(50, 5) means 50 us with 5 us of leeway. The low default also
// suits comparisons with GetNextDelayedWakeUp, whose result is low resolution even when the
// entries are high.
WakeUp W(int64_t time_us, int64_t leeway_us = 0, DelayPolicy policy = kNoSooner,
         WakeUpResolution resolution = kLow) {
  return WakeUp{T(time_us), TimeSpan::FromMicroseconds(leeway_us), resolution, policy};
}

// Members are destroyed in reverse order of declaration, so the queues go first, while the wake-up
// queue and the clock they point to still exist.
class WakeUpQueueTest : public testing::Test {
 protected:
  // Null selects the fixture's own wake-up queue. The returned reference survives later calls,
  // because the vector may move its pointers but not the queues they own.
  FakeTaskQueue& AddQueue(WakeUpQueue* wake_up_queue = nullptr) {
    queues.push_back(std::make_unique<FakeTaskQueue>(
        wake_up_queue ? wake_up_queue : &wake_ups, &manager.clock, thread));
    return *queues.back();
  }

  // Publishes straight to the wake-up queue with no task behind it; nullopt withdraws the queue's
  // entry.
  void Set(FakeTaskQueue& queue, std::optional<WakeUp> wake_up) {
    LazyNow lazy_now(&manager.clock);
    wake_ups.SetNextWakeUpForQueue(&queue, &lazy_now, wake_up);
  }

  // A delayed task in `queue`, published as its wake-up.
  void PostDelayed(FakeTaskQueue& queue, uint64_t sequence, int64_t run_time_us,
                   int64_t leeway_us = 0, DelayPolicy policy = kNoSooner,
                   OnceClosure closure = OnceClosure()) {
    LazyNow lazy_now(&manager.clock);
    queue.PushDelayedTask(MakeTestTask({.sequence_order = sequence,
                                        .delayed_run_time = T(run_time_us),
                                        .leeway = TimeSpan::FromMicroseconds(leeway_us),
                                        .delay_policy = policy},
                                       std::move(closure)),
                          &lazy_now);
  }

  // The time comes from `now_us` and not from the manager's clock, so a test can step to either
  // side of a deadline without touching the clock.
  void MoveReadyAt(WakeUpQueue& wake_up_queue, int64_t now_us, uint64_t enqueue_order) {
    LazyNow lazy_now(T(now_us));
    wake_up_queue.MoveReadyDelayedTasksToWorkQueues(&lazy_now,
                                                    EnqueueOrder::FromIntForTesting(enqueue_order));
  }

  RecordingSequenceManager manager;
  RefPtr<AssociatedThreadId> thread = AssociatedThreadId::CreateBound();
  // Built from `thread` and `manager`, so it has to be declared after both.
  DefaultWakeUpQueue wake_ups{thread, &manager};
  std::vector<std::unique_ptr<FakeTaskQueue>> queues;
};

// The manager hears only when the earliest wake-up really changes: in time,
// leeway or policy, but not in resolution alone.
TEST_F(WakeUpQueueTest, TheManagerHearsOnlyRealChangesOfTheEarliestWakeUp) {
  FakeTaskQueue& a = AddQueue();
  FakeTaskQueue& b = AddQueue();
  struct Step {
    const char* name;
    FakeTaskQueue* queue;
    std::optional<WakeUp> wake_up;
    bool reported;
    std::optional<WakeUp> next;  // the earliest wake-up afterwards
    int high_res_count;
  };
  // The rows run in order on shared state, so each depends on those before it. For example, a's
  // high resolution keeps the count at 1 through all of b's steps, until a is published again as
  // low.
  const Step steps[] = {
      {"first wake-up", &a, W(100), true, W(100), 0},
      {"the same again", &a, W(100), false, W(100), 0},
      {"resolution only", &a, W(100, 0, kNoSooner, kHigh), false, W(100), 1},
      {"a later one elsewhere", &b, W(200), false, W(100), 1},
      {"an earlier one elsewhere", &b, W(50), true, W(50), 1},
      {"leeway only", &b, W(50, 5), true, W(50, 5), 1},
      {"policy only", &b, W(50, 5, kPreferEarly), true, W(50, 5, kPreferEarly), 1},
      {"the top withdrawn", &b, std::nullopt, true, W(100), 1},
      {"back to low resolution", &a, W(100), false, W(100), 0},
      {"the only one withdrawn", &a, std::nullopt, true, std::nullopt, 0},
      {"nothing withdrawn again", &a, std::nullopt, false, std::nullopt, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Comparing with the size before the step also catches a report that should not have been
    // made.
    const size_t reports = manager.wake_ups.size();
    Set(*step.queue, step.wake_up);
    ASSERT_EQ(manager.wake_ups.size(), reports + (step.reported ? 1 : 0));
    if (step.reported) {
      EXPECT_EQ(manager.wake_ups.back(), step.next);
    }
    // Checked for silent steps too: a wake-up that goes unreported must still leave the right top
    // behind.
    EXPECT_EQ(wake_ups.GetNextDelayedWakeUp(), step.next);
    EXPECT_EQ(wake_ups.pending_high_res_wake_up_count_for_testing(), step.high_res_count);
    EXPECT_EQ(wake_ups.has_pending_high_resolution_tasks(), step.high_res_count != 0);
    EXPECT_EQ(step.queue->wake_up_queue_position().IsValid(), step.wake_up.has_value());
  }
  EXPECT_TRUE(manager.every_report_had_a_lazy_now);
}

// Both tasks have run time 100000 and leeway 10000. Preferring early makes the first due from
// 90000 with latest time 100000; the no-sooner one is due from 100000 with latest time 110000, so
// it sorts second.
TEST_F(WakeUpQueueTest, APreferEarlyWakeUpComesEarlyAndANoSoonerOneSortsLate) {
  FakeTaskQueue& prefer_early = AddQueue();
  FakeTaskQueue& no_sooner = AddQueue();
  PostDelayed(prefer_early, 2, 100000, 10000, kPreferEarly);
  PostDelayed(no_sooner, 3, 100000, 10000, kNoSooner);
  EXPECT_EQ(wake_ups.GetNextDelayedWakeUp(), W(100000, 10000, kPreferEarly));

  // One microsecond before 100000 - 10000, so the top is not due yet.
  MoveReadyAt(wake_ups, 89999, 20);
  EXPECT_EQ(prefer_early.on_wake_up_calls, 0);
  MoveReadyAt(wake_ups, 90000, 21);
  EXPECT_EQ(prefer_early.on_wake_up_calls, 1);
  EXPECT_EQ(prefer_early.delayed_work_queue()->Size(), 1u);
  // The task carries the order of the call that moved it, 21, and not that of the earlier call
  // that found nothing due.
  EXPECT_EQ(prefer_early.delayed_work_queue()->GetFrontTask()->enqueue_order.value(), 21u);
  EXPECT_FALSE(prefer_early.wake_up_queue_position().IsValid());
  EXPECT_EQ(wake_ups.GetNextDelayedWakeUp(), W(100000, 10000, kNoSooner));

  // The no-sooner entry is the top by now, but its leeway does not bring it forward: it still
  // waits for 100000.
  MoveReadyAt(wake_ups, 99999, 22);
  EXPECT_EQ(no_sooner.on_wake_up_calls, 0);
  MoveReadyAt(wake_ups, 100000, 23);
  EXPECT_EQ(no_sooner.on_wake_up_calls, 1);
  EXPECT_EQ(wake_ups.GetNextDelayedWakeUp(), std::nullopt);
  EXPECT_EQ(manager.wake_ups.back(), std::nullopt);
}

// Entries sort by their latest time, and only the top is examined: a
// no-sooner wake-up at 100 ms with 10 ms leeway sits behind a precise one at
// 105 ms, and waits for it.
TEST_F(WakeUpQueueTest, ANoSoonerWakeUpSortsAtItsLatestTime) {
  FakeTaskQueue& no_sooner = AddQueue();
  FakeTaskQueue& precise = AddQueue();
  PostDelayed(no_sooner, 2, 100000, 10000, kNoSooner);
  PostDelayed(precise, 3, 105000, 0, kPrecise);
  // The latest times are 105000 + 0 for the precise entry and 100000 + 10000 = 110000 for the
  // other, so the later run time wins the top.
  EXPECT_EQ(wake_ups.GetNextDelayedWakeUp(), W(105000, 0, kPrecise));
  EXPECT_EQ(no_sooner.wake_up_queue_position(), HeapHandle(1));

  // The no-sooner task has reached its run time, but the top is not due until 105000, which ends
  // the search.
  MoveReadyAt(wake_ups, 100000, 5);
  EXPECT_EQ(no_sooner.on_wake_up_calls, 0);
  // Once the precise entry is gone the no-sooner one becomes the top and is already due, so the
  // same call wakes both.
  MoveReadyAt(wake_ups, 105000, 6);
  EXPECT_EQ(precise.on_wake_up_calls, 1);
  EXPECT_EQ(no_sooner.on_wake_up_calls, 1);
  EXPECT_EQ(no_sooner.wake_up_enqueue_orders, std::vector<uint64_t>({6}));
}

TEST_F(WakeUpQueueTest, DueQueuesShareOneEnqueueOrderAndTheNewTopRecomputesItsWakeUp) {
  FakeTaskQueue& first = AddQueue();
  FakeTaskQueue& second = AddQueue();
  FakeTaskQueue& later = AddQueue();
  PostDelayed(first, 2, 10);
  PostDelayed(second, 3, 20);
  PostDelayed(second, 4, 25);
  PostDelayed(later, 5, 50);
  // Posting may already have counted updates, so the checks below are relative to this value.
  const int later_updates = later.update_wake_up_calls;

  MoveReadyAt(wake_ups, 5, 90);  // nothing due: nobody is asked anything
  EXPECT_EQ(first.on_wake_up_calls + second.on_wake_up_calls + later.on_wake_up_calls, 0);
  EXPECT_EQ(later.update_wake_up_calls, later_updates);

  // At 30 the queues due at 10 and 20 are both woken under order 91. The second hands over its
  // tasks for 20 and 25 in that one wake-up.
  MoveReadyAt(wake_ups, 30, 91);
  EXPECT_EQ(first.wake_up_enqueue_orders, std::vector<uint64_t>({91}));
  EXPECT_EQ(second.wake_up_enqueue_orders, std::vector<uint64_t>({91}));
  EXPECT_EQ(second.delayed_work_queue()->Size(), 2u);
  EXPECT_EQ(later.on_wake_up_calls, 0);
  // The queue left at the top is asked exactly once, although two queues were removed ahead of it.
  EXPECT_EQ(later.update_wake_up_calls, later_updates + 1);
  EXPECT_EQ(wake_ups.GetNextDelayedWakeUp(), W(50));
}

// Queue a holds a cancelled task at 10 and a live one at 40; b holds a cancelled one at 20, a live
// one at 30 and a cancelled one at 35. Dropping a's front moves a to 40, which brings b to the
// top; dropping b's front leaves b on top at 30 with a live task, and the sweep ends.
TEST_F(WakeUpQueueTest, CancelledFrontTasksAreDroppedUntilTheTopQueueHasALiveOne) {
  struct Receiver {
    void Run() {}
    WeakPointerFactory<Receiver> weak_factory{this};
  };
  Receiver doomed;
  FakeTaskQueue& a = AddQueue();
  FakeTaskQueue& b = AddQueue();
  PostDelayed(a, 2, 10, 0, kNoSooner, BindOnce(&Receiver::Run, doomed.weak_factory.GetWeakPointer()));
  PostDelayed(a, 3, 40);
  PostDelayed(b, 4, 20, 0, kNoSooner, BindOnce(&Receiver::Run, doomed.weak_factory.GetWeakPointer()));
  PostDelayed(b, 5, 30);
  PostDelayed(b, 6, 35, 0, kNoSooner, BindOnce(&Receiver::Run, doomed.weak_factory.GetWeakPointer()));
  // Cancels the three bound tasks at once but leaves them in their queues, so the published
  // wake-ups stay stale until the sweep.
  doomed.weak_factory.InvalidateAll();

  LazyNow lazy_now(&manager.clock);
  wake_ups.RemoveAllCanceledDelayedTasksFromFront(&lazy_now);
  EXPECT_EQ(a.delayed_incoming().size(), 1u);
  // Only b's front is dropped; the cancelled task behind its live front
  // stays.
  EXPECT_EQ(b.delayed_incoming().size(), 2u);
  EXPECT_EQ(wake_ups.GetNextDelayedWakeUp(), W(30));
  EXPECT_EQ(manager.wake_ups.back(), W(30));
}

TEST_F(WakeUpQueueTest, AnUnregisteredQueueHasNoEntry) {
  FakeTaskQueue& a = AddQueue();
  FakeTaskQueue& b = AddQueue();
  Set(a, W(10));
  Set(b, W(20));
  wake_ups.UnregisterQueue(&a);
  EXPECT_FALSE(a.wake_up_queue_position().IsValid());
  // The remaining entry moves into the root slot, and its queue must learn the new position.
  EXPECT_EQ(b.wake_up_queue_position(), HeapHandle(0));
  EXPECT_EQ(manager.wake_ups.back(), W(20));
  // UnregisterQueue is given no LazyNow, yet the report it causes must still carry one.
  EXPECT_TRUE(manager.every_report_had_a_lazy_now);
  wake_ups.UnregisterQueue(&b);
  EXPECT_EQ(manager.wake_ups.back(), std::nullopt);
  EXPECT_EQ(wake_ups.size_for_testing(), 0u);
}

TEST_F(WakeUpQueueTest, ANonWakingQueueNeverReportsButItsQueuesAreWoken) {
  NonWakingWakeUpQueue non_waking(thread);
  FakeTaskQueue& queue = AddQueue(&non_waking);
  PostDelayed(queue, 2, 100);
  PostDelayed(queue, 3, 200);
  EXPECT_EQ(non_waking.GetNextDelayedWakeUp(), W(100));
  // Only the task at 100 is due at 150, so the queue stays registered with its next task at 200.
  MoveReadyAt(non_waking, 150, 7);
  EXPECT_EQ(queue.wake_up_enqueue_orders, std::vector<uint64_t>({7}));
  EXPECT_EQ(non_waking.GetNextDelayedWakeUp(), W(200));
  non_waking.UnregisterQueue(&queue);
  EXPECT_FALSE(queue.wake_up_queue_position().IsValid());
  EXPECT_TRUE(manager.wake_ups.empty());
  EXPECT_EQ(std::string(non_waking.GetName()), "NonWakingWakeUpQueue");
}

TEST_F(WakeUpQueueTest, DestroyingAWakeUpQueueClearsThePositionsOfItsQueues) {
  // Held by pointer so that it can be destroyed while the fixture still owns its queues.
  auto non_waking = std::make_unique<NonWakingWakeUpQueue>(thread);
  FakeTaskQueue& a = AddQueue(non_waking.get());
  FakeTaskQueue& b = AddQueue(non_waking.get());
  LazyNow lazy_now(T(0));
  non_waking->SetNextWakeUpForQueue(&a, &lazy_now, W(10));
  // A null LazyNow is accepted here, by a queue that has no manager to report to.
  non_waking->SetNextWakeUpForQueue(&b, nullptr, W(5));
  EXPECT_TRUE(a.wake_up_queue_position().IsValid());
  // Both entries are still registered. The queues live on, so a position left valid would refer to
  // a heap that is gone.
  non_waking.reset();
  EXPECT_FALSE(a.wake_up_queue_position().IsValid());
  EXPECT_FALSE(b.wake_up_queue_position().IsValid());
}

TEST_F(WakeUpQueueTest, SnapshotNamesTheQueueAndTheDelayToItsTop) {
  // Returns null for an absent key, otherwise a pointer into `dict` that is good only as long as
  // the dictionary.
  auto lookup = [](const ValueDict& dict, const std::string& key) -> const Value* {
    for (const auto& [name, value] : dict) {
      if (name == key) return &value;
    }
    return nullptr;
  };
  ValueDict empty = wake_ups.AsValue(T(1000));
  // With nothing registered there are just the name and the count, and no delay entry.
  EXPECT_EQ(empty.size(), 2u);
  EXPECT_EQ(*empty.LookupString("name"), "DefaultWakeUpQueue");
  EXPECT_EQ(lookup(empty, "registered_delay_count")->GetInt(), 0);

  FakeTaskQueue& a = AddQueue();
  FakeTaskQueue& b = AddQueue();
  Set(a, W(1500));
  Set(b, W(9000));
  ValueDict two = wake_ups.AsValue(T(1000));
  EXPECT_EQ(lookup(two, "registered_delay_count")->GetInt(), 2);
  // The top is due at 1500 us and now is 1000 us: 500 us, or 0.5 ms.
  EXPECT_DOUBLE_EQ(lookup(two, "next_delay_ms")->GetDouble(), 0.5);
  // An overdue top gives a negative delay: 1500 - 3000 = -1500 us. The temporary dictionary lives
  // until the value has been read out of it.
  EXPECT_DOUBLE_EQ(lookup(wake_ups.AsValue(T(3000)), "next_delay_ms")->GetDouble(), -1.5);

  // An infinite delay is handed over as infinity, which a value stores as
  // 0 (values hold only finite numbers).
  Set(a, WakeUp{TickTime::Max(), TimeSpan(), kLow, kPrecise});
  // Entry b at 9000 would sort ahead of the infinite one, so it has to go for a to be the top.
  Set(b, std::nullopt);
  EXPECT_EQ(lookup(wake_ups.AsValue(T(1000)), "next_delay_ms")->GetDouble(), 0.0);
}

// Random publications and withdrawals over many queues: the heap order on
// latest times, every queue's position, the earliest wake-up and the
// high-resolution count always match a reference map.
TEST_F(WakeUpQueueTest, MatchesAReferenceModelUnderRandomOperations) {
  for (int i = 0; i < 16; ++i) AddQueue();
  // The fixed seed repeats the same draws on each run, so a failing step can be reproduced.
  std::mt19937 random(31337);
  std::map<FakeTaskQueue*, WakeUp> model;
  const DelayPolicy policies[] = {kNoSooner, kPreferEarly, kPrecise};
  for (int step = 0; step < 3000; ++step) {
    FakeTaskQueue& queue = *queues[random() % queues.size()];
    // About a quarter of the steps withdraw, sometimes from a queue that has no entry, which must
    // change nothing.
    if (random() % 4 == 0) {
      Set(queue, std::nullopt);
      model.erase(&queue);
    } else {
      // The coarse values make ties likely: a no-sooner wake-up at 100 with leeway 10 and a
      // precise one at 110 without leeway share the latest time 110.
      const WakeUp wake_up = W(10 * (random() % 30), 10 * (random() % 3), policies[random() % 3],
                               random() % 3 == 0 ? kHigh : kLow);
      Set(queue, wake_up);
      model[&queue] = wake_up;
    }

    ASSERT_EQ(wake_ups.size_for_testing(), model.size());
    for (size_t i = 0; i < wake_ups.size_for_testing(); ++i) {
      const ScheduledWakeUp& entry = wake_ups.at_for_testing(i);
      // Each move inside the heap must be passed on to the queue, or a later update would touch
      // another queue's entry.
      ASSERT_EQ(entry.queue->wake_up_queue_position(), HeapHandle(static_cast<int64_t>(i)));
      ASSERT_EQ(entry.wake_up, model.at(static_cast<FakeTaskQueue*>(entry.queue.get())));
      if (i == 0) continue;
      // In this binary heap the parent of slot i is (i - 1) / 2, so slots 5 and 6 hang below slot
      // 2. The negated comparison lets equal latest times stand in either order.
      ASSERT_FALSE(entry.wake_up.latest_time() <
                   wake_ups.at_for_testing((i - 1) / 2).wake_up.latest_time());
    }
    int high_res = 0;
    std::optional<TickTime> earliest_latest;
    for (const auto& [q, wake_up] : model) {
      high_res += wake_up.resolution == kHigh ? 1 : 0;
      if (!earliest_latest || wake_up.latest_time() < *earliest_latest) {
        earliest_latest = wake_up.latest_time();
      }
    }
    ASSERT_EQ(wake_ups.pending_high_res_wake_up_count_for_testing(), high_res);
    const std::optional<WakeUp> next = wake_ups.GetNextDelayedWakeUp();
    ASSERT_EQ(next.has_value(), earliest_latest.has_value());
    if (next) {
      // Only the latest time is compared, since any of several tied entries may be at the top.
      ASSERT_EQ(next->latest_time(), *earliest_latest);
      // High resolution is reported through the count alone, so it must not show here even when
      // the top entry asked for it.
      ASSERT_EQ(next->resolution, kLow);
    }
    // Going over all the queues, not just those in the model, also catches a withdrawn queue that
    // kept its position.
    for (const auto& q : queues) {
      ASSERT_EQ(q->wake_up_queue_position().IsValid(), model.count(q.get()) != 0);
    }
  }
}

}  // namespace
}  // namespace base::sequence_manager
