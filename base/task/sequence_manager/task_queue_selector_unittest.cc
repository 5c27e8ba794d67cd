/*
 * Drives a TaskQueueSelector through fake task queues and checks which work queue it names next.
 * The fixture registers queues under an index, pushes tasks into their immediate or delayed work
 * queues, then alternates between asking the selector and taking one task from its answer.
 * Selecting by itself removes nothing, so the order of picks appears only because each take
 * changes what the next selection sees. Other tests watch the state around a selection: the count
 * that limits delayed picks in a row, the observer's calls, and the set index and sets of each
 * work queue.
 */
#include "base/task/sequence_manager/task_queue_selector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/test/fake_task_queue.h"
#include "base/task/sequence_manager/work_queue.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeTaskQueue;
using test::MakeTestTask;
using test::T;

class CountingSelectorObserver : public TaskQueueSelector::Observer {
 public:
  void OnTaskQueueEnabled(TaskQueueHooks*) override {}
  void OnWorkAvailable() override { ++work_available; }
  int work_available = 0;
};

// What one selection took: the index of the task queue, "i" or "d", and
// the task's enqueue order.
struct Pick {
  size_t queue;
  char kind;
  // Tasks from one PushDelayed call share this value, so a Pick cannot tell them apart. Tests that
  // need to do so compare sequence numbers instead.
  uint64_t order;
  friend bool operator==(const Pick&, const Pick&) = default;
};

// gtest finds this operator when a comparison fails and prints, for example, {1, d, 5} rather than
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Pick& pick) {
  return out << "{" << pick.queue << ", " << pick.kind << ", " << pick.order << "}";
}

class TaskQueueSelectorTest : public testing::Test {
 protected:
  // Valid priorities are 0 to 5, and a lower number is served first. The value 6 itself is the
  // first one out of range.
  static constexpr size_t kPriorities = 6;

  TaskQueueSelectorTest() { selector.SetTaskQueueSelectorObserver(&observer); }
  ~TaskQueueSelectorTest() override { selector.SetTaskQueueSelectorObserver(nullptr); }

  // The result is the queue's position in `queues`, which the other helpers take. Holding each
  // queue by unique_ptr keeps its address fixed when the vector grows, which matters because the
  // selector is handed the raw pointer.
  size_t AddQueue(TaskQueuePriority priority) {
    queues.push_back(std::make_unique<FakeTaskQueue>());
    selector.AddQueue(queues.back().get(), priority);
    return queues.size() - 1;
  }

  // Gives just a sequence order; the picks expected below show that an immediate task carries the
  // same number as its enqueue order, so pushing 8 is later seen as order 8.
  void PushImmediate(size_t queue, std::vector<uint64_t> orders) {
    WorkQueue::TaskPusher pusher = queues[queue]->immediate_work_queue()->CreateTaskPusher();
    for (uint64_t order : orders) pusher.Push(MakeTestTask({.sequence_order = order}));
  }

  // Delayed tasks moved together: one enqueue order, run times and
  // sequence orders as given.
  void PushDelayed(size_t queue, uint64_t enqueue_order,
                   std::vector<std::pair<int64_t, uint64_t>> run_times_and_sequence) {
    WorkQueue::TaskPusher pusher = queues[queue]->delayed_work_queue()->CreateTaskPusher();
    // Tasks enter in the order listed. Callers list them by rising run time, so the front of the
    // work queue is the one due first.
    for (auto [run_time, sequence] : run_times_and_sequence) {
      pusher.Push(MakeTestTask({.sequence_order = sequence,
                                .enqueue_order = enqueue_order,
                                .delayed_run_time = T(run_time)}));
    }
  }

  // Maps a selected work queue back to its index by comparing owners, so both work queues of one
  // task queue give the same index. An unknown owner records a failure and yields SIZE_MAX, which
  // equals no real index, so the caller's comparison fails too.
  size_t IndexOf(const WorkQueue* work_queue) const {
    for (size_t i = 0; i < queues.size(); ++i) {
      if (queues[i].get() == work_queue->task_queue()) return i;
    }
    ADD_FAILURE() << "unknown work queue";
    return SIZE_MAX;
  }

  // Selects and takes one task; none when there is nothing to select.
  std::optional<Pick> SelectAndTake(SelectTaskOption option = SelectTaskOption::kDefault) {
    WorkQueue* work_queue = selector.SelectWorkQueueToService(option);
    if (!work_queue) return std::nullopt;
    const size_t index = IndexOf(work_queue);
    const char kind = work_queue->queue_type() == WorkQueue::QueueType::kDelayed ? 'd' : 'i';
    // The task has to leave the work queue here, or the next selection would find the same front
    // task again.
    const Task task = work_queue->TakeTaskFromWorkQueue();
    return Pick{index, kind, task.enqueue_order.value()};
  }

  // Takes tasks until nothing is selectable, so the result is the full order of service under the
  // default option.
  std::vector<Pick> DrainAll() {
    std::vector<Pick> picks;
    while (std::optional<Pick> pick = SelectAndTake()) picks.push_back(*pick);
    return picks;
  }

  // Declared before the selector so that it is destroyed after it; the selector holds a pointer to
  // this object until the fixture's destructor detaches it.
  CountingSelectorObserver observer;
  TaskQueueSelector selector{AssociatedThreadId::CreateBound(), kPriorities};
  std::vector<std::unique_ptr<FakeTaskQueue>> queues;
};

TEST_F(TaskQueueSelectorTest, TheMostImportantPriorityIsServedFirstThenTheOldestTask) {
  const size_t a = AddQueue(3);
  const size_t b = AddQueue(1);
  const size_t c = AddQueue(5);
  const size_t d = AddQueue(1);
  PushImmediate(a, {2, 3});
  PushImmediate(b, {8});
  PushImmediate(c, {5});
  PushImmediate(d, {6, 9});
  EXPECT_EQ(selector.GetHighestPendingPriority(), 1);
  // Priority 1 goes first, where the fronts are 8 in b and 6 in d. Taking 6 exposes 9, so b's 8
  // comes next and 9 last. Just then does priority 3 get its turn, although its orders 2 and 3 are
  // the oldest of all.
  EXPECT_EQ(DrainAll(), std::vector<Pick>({{d, 'i', 6},
                                           {b, 'i', 8},
                                           {d, 'i', 9},
                                           {a, 'i', 2},
                                           {a, 'i', 3},
                                           {c, 'i', 5}}));
  // A drained priority must drop out of the active set, otherwise the selector would go on looking
  // for work there.
  EXPECT_EQ(selector.active_priorities_for_testing(), 0u);
}

// Within one priority: immediate tasks against delayed tasks moved
// together (one enqueue order each move).
TEST_F(TaskQueueSelectorTest, TheOldestTaskOrderWinsWithinAPriority) {
  struct Item {
    size_t queue;
    char kind;
    uint64_t enqueue_order;
    // Run time and sequence are read for 'd' items alone. An 'i' item is pushed with enqueue_order
    // as its single number, which is why its row repeats that number as the sequence.
    int64_t run_time;
    uint64_t sequence;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<std::pair<size_t, uint64_t>> picks;  // queue, sequence order
  };
  // Enqueue order is compared first, then run time, then sequence order. In the third case both
  // tasks have enqueue order 7, so run time 100 beats 200 even though its sequence order 4 is the
  // higher one. In the fourth the run times tie as well, and sequence 4 goes before 5.
  const Case cases[] = {
      {"an immediate task posted before the move wins",
       {{0, 'i', 4, 0, 4}, {1, 'd', 5, 100, 2}},
       {{0, 4}, {1, 2}}},
      {"an immediate task posted after the move loses",
       {{0, 'i', 6, 0, 6}, {1, 'd', 5, 100, 2}},
       {{1, 2}, {0, 6}}},
      {"among delayed tasks moved together the earlier run time wins",
       {{0, 'd', 7, 200, 3}, {1, 'd', 7, 100, 4}},
       {{1, 4}, {0, 3}}},
      {"at the same run time the sequence order decides",
       {{0, 'd', 7, 100, 5}, {1, 'd', 7, 100, 4}},
       {{1, 4}, {0, 5}}},
      {"a delayed queue of the same task queue",
       {{0, 'i', 9, 0, 9}, {0, 'd', 8, 50, 3}},
       {{0, 3}, {0, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case took every task, so the queues destroyed here are empty. Starting again
    // from an empty vector gives the next two queues the indices 0 and 1 that the rows use.
    queues.clear();
    AddQueue(0);
    AddQueue(0);
    for (const Item& item : c.items) {
      if (item.kind == 'i') {
        PushImmediate(item.queue, {item.enqueue_order});
      } else {
        PushDelayed(item.queue, item.enqueue_order, {{item.run_time, item.sequence}});
      }
    }
    std::vector<std::pair<size_t, uint64_t>> picks;
    while (WorkQueue* work_queue = selector.SelectWorkQueueToService()) {
      const size_t index = IndexOf(work_queue);
      // The sequence number identifies the task, because two delayed tasks of one move have the
      // same enqueue order.
      picks.emplace_back(index, static_cast<uint64_t>(work_queue->TakeTaskFromWorkQueue().sequence_num));
    }
    EXPECT_EQ(picks, c.picks);
  }
}

// At most 3 delayed tasks in a row while an immediate task of the same
// priority waits; a delayed selection with no immediate task waiting does
// not count.
TEST_F(TaskQueueSelectorTest, ImmediateTasksAreNotStarvedByOlderDelayedTasks) {
  const size_t delayed_queue = AddQueue(0);
  const size_t immediate_queue = AddQueue(0);
  PushDelayed(delayed_queue, 2, {{10, 2}, {20, 3}, {30, 4}, {40, 5}, {50, 6}});
  PushImmediate(immediate_queue, {7, 8});

  struct Step {
    Pick pick;
    int32_t starvation_count;
  };
  // Enqueue order 2 is older than 7 and 8, so age alone would serve all five delayed tasks first.
  // After three of them the count is 3 and the immediate task 7 is chosen, which sets it back to
  // 0. The last two delayed tasks bring it to 2; 8 then follows because no delayed task is left,
  // not because the limit was reached.
  const Step steps[] = {
      {{delayed_queue, 'd', 2}, 1},   {{delayed_queue, 'd', 2}, 2},
      {{delayed_queue, 'd', 2}, 3},   {{immediate_queue, 'i', 7}, 0},
      {{delayed_queue, 'd', 2}, 1},   {{delayed_queue, 'd', 2}, 2},
      {{immediate_queue, 'i', 8}, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(SelectAndTake(), step.pick);
    EXPECT_EQ(selector.immediate_starvation_count_for_testing(), step.starvation_count);
  }
  EXPECT_EQ(SelectAndTake(), std::nullopt);

  // Only delayed work: the count stays at 0.
  PushDelayed(delayed_queue, 20, {{60, 9}, {70, 10}, {80, 11}, {90, 12}});
  // Four picks are one more than the limit of 3, so a count that wrongly rose here would show.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(SelectAndTake());
    EXPECT_EQ(selector.immediate_starvation_count_for_testing(), 0);
  }
}

TEST_F(TaskQueueSelectorTest, StarvationCountResetsWhenNoImmediateTaskWaits) {
  const size_t delayed_queue = AddQueue(0);
  const size_t immediate_queue = AddQueue(0);
  PushDelayed(delayed_queue, 2, {{10, 2}, {20, 3}, {30, 4}});
  PushImmediate(immediate_queue, {9});
  SelectAndTake();
  SelectAndTake();
  EXPECT_EQ(selector.immediate_starvation_count_for_testing(), 2);
  EXPECT_EQ(selector.AsValue().size(), 1u);
  // The immediate task leaves (taken directly); the next delayed selection
  // resets the count.
  queues[immediate_queue]->immediate_work_queue()->TakeTaskFromWorkQueue();
  // With the immediate task still waiting this third delayed pick would have raised the count to
  // 3.
  EXPECT_EQ(SelectAndTake(), (Pick{delayed_queue, 'd', 2}));
  EXPECT_EQ(selector.immediate_starvation_count_for_testing(), 0);
}

TEST_F(TaskQueueSelectorTest, SkippingDelayedTasksLooksForImmediateWorkAtLowerPriorities) {
  const size_t at_2 = AddQueue(2);
  const size_t at_5 = AddQueue(5);
  PushDelayed(at_2, 2, {{10, 2}});
  PushImmediate(at_5, {3});

  EXPECT_EQ(selector.GetHighestPendingPriority(), 2);
  // Priority 2 holds nothing but a delayed task, so with delayed work left out the search goes on
  // to the less important priority 5.
  EXPECT_EQ(selector.GetHighestPendingPriority(SelectTaskOption::kSkipDelayedTask), 5);
  EXPECT_EQ(SelectAndTake(SelectTaskOption::kSkipDelayedTask), (Pick{at_5, 'i', 3}));
  EXPECT_EQ(selector.GetHighestPendingPriority(SelectTaskOption::kSkipDelayedTask), std::nullopt);
  EXPECT_EQ(SelectAndTake(SelectTaskOption::kSkipDelayedTask), std::nullopt);
  // The delayed task was passed over, not removed, so the default option still finds it.
  EXPECT_EQ(selector.GetHighestPendingPriority(), 2);

  // A skip-delayed selection leaves the starvation count alone.
  PushImmediate(at_2, {9});
  PushDelayed(at_2, 4, {{20, 4}, {30, 5}});
  // Enqueue order 2 is older than 9, so the delayed task wins while an immediate one waits, and
  // the count becomes 1. The next pick takes 9 although delayed tasks of order 4 are older, and
  // the count stays at 1, where a default pick of an immediate task would set it to 0.
  EXPECT_EQ(SelectAndTake(), (Pick{at_2, 'd', 2}));
  EXPECT_EQ(selector.immediate_starvation_count_for_testing(), 1);
  EXPECT_EQ(SelectAndTake(SelectTaskOption::kSkipDelayedTask), (Pick{at_2, 'i', 9}));
  EXPECT_EQ(selector.immediate_starvation_count_for_testing(), 1);
}

TEST_F(TaskQueueSelectorTest, TheObserverHearsOnlyWhenWorkArrivesAfterNone) {
  const size_t a = AddQueue(1);
  const size_t b = AddQueue(4);
  EXPECT_EQ(observer.work_available, 0);
  PushImmediate(a, {2});
  EXPECT_EQ(observer.work_available, 1);
  // Neither another work queue of the same task queue nor a different priority causes a second
  // call while work is already pending.
  PushDelayed(a, 3, {{10, 3}});
  PushImmediate(b, {4});
  EXPECT_EQ(observer.work_available, 1);

  DrainAll();
  EXPECT_EQ(selector.active_priorities_for_testing(), 0u);
  PushDelayed(b, 5, {{20, 5}});
  EXPECT_EQ(observer.work_available, 2);

  selector.SetTaskQueueSelectorObserver(nullptr);
  // Draining first makes the next push an arrival after none, which would raise the count to 3 if
  // the observer were still attached.
  DrainAll();
  PushImmediate(a, {6});
  EXPECT_EQ(observer.work_available, 2);
}

TEST_F(TaskQueueSelectorTest, AnEmptySelectorHasNothing) {
  // One queue is registered but holds no tasks, so the empty answers come from a lack of work and
  // not from a lack of queues.
  AddQueue(0);
  for (SelectTaskOption option : {SelectTaskOption::kDefault, SelectTaskOption::kSkipDelayedTask}) {
    EXPECT_EQ(selector.SelectWorkQueueToService(option), nullptr);
    EXPECT_EQ(selector.GetHighestPendingPriority(option), std::nullopt);
  }
  EXPECT_EQ(selector.immediate_starvation_count_for_testing(), 0);
}

TEST_F(TaskQueueSelectorTest, DisabledQueuesKeepTheirSetsAndOnlyRecordPriorities) {
  const size_t index = AddQueue(1);
  FakeTaskQueue& queue = *queues[index];

  queue.enabled = false;
  // For a disabled queue this changes the set index of both work queues, and the RemoveQueue call
  // that follows leaves them attached to their sets.
  selector.SetQueuePriority(&queue, 3);
  EXPECT_EQ(queue.immediate_work_queue()->work_queue_set_index(), 3u);
  EXPECT_EQ(queue.delayed_work_queue()->work_queue_set_index(), 3u);
  selector.RemoveQueue(&queue);
  EXPECT_TRUE(queue.immediate_work_queue()->work_queue_sets());
  // The recorded priority is where the next task lands.
  PushImmediate(index, {2});
  EXPECT_EQ(selector.GetHighestPendingPriority(), 3);

  queue.enabled = true;
  // Now that the queue is enabled, its pending task moves along from set 3 to set 4, and set 3
  // must end up empty.
  selector.SetQueuePriority(&queue, 4);
  EXPECT_EQ(selector.GetHighestPendingPriority(), 4);
  EXPECT_TRUE(selector.immediate_work_queue_sets().IsSetEmpty(3));
  // Removing an enabled queue detaches both work queues, so the task still inside it can no longer
  // be selected.
  selector.RemoveQueue(&queue);
  EXPECT_FALSE(queue.immediate_work_queue()->work_queue_sets());
  EXPECT_FALSE(queue.delayed_work_queue()->work_queue_sets());
  EXPECT_EQ(selector.GetHighestPendingPriority(), std::nullopt);
  EXPECT_DEATH(selector.SetQueuePriority(&queue, kPriorities), "");
}

TEST(TaskQueueSelectorLimitsTest, AtMost64PrioritiesFitTheMask) {
  TaskQueueSelector largest(AssociatedThreadId::CreateBound(), 64);
  FakeTaskQueue queue;
  // With 64 priorities the valid range is 0 to 63, so this uses the last one.
  largest.AddQueue(&queue, 63);
  {
    // The inner scope ends the pusher's life before the selector is queried.
    WorkQueue::TaskPusher pusher = queue.immediate_work_queue()->CreateTaskPusher();
    pusher.Push(MakeTestTask({.sequence_order = 2}));
  }
  EXPECT_EQ(largest.GetHighestPendingPriority(), 63);
  EXPECT_EQ(largest.SelectWorkQueueToService(), queue.immediate_work_queue());
  largest.RemoveQueue(&queue);
  EXPECT_DEATH(TaskQueueSelector(AssociatedThreadId::CreateBound(), 65), "");
}

}  // namespace
}  // namespace base::sequence_manager
