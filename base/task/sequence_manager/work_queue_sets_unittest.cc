/*
 * Tests the heap alone and then the sets that are built on it, each with a long random run and a
 * few fixed cases. The heap run repeats every change in a map from queue to key and compares the
 * two after each step. The sets run needs no such map: it works out from each queue's own front
 * task order and registration whether it should have an entry, and compares that with the heaps
 * and the observer's counts. Both runs use ExpectConsistentHeap for the order and the handles.
 */
#include "base/task/sequence_manager/work_queue_sets.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/task/sequence_manager/fence.h"
#include "base/task/sequence_manager/test/fake_task_queue.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/sequence_manager/work_queue_heap.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::MakeTestTask;
using test::T;

EnqueueOrder E(uint64_t value) { return EnqueueOrder::FromIntForTesting(value); }

// The heap property and every member's handle.
void ExpectConsistentHeap(const WorkQueueHeap& heap) {
  for (size_t i = 0; i < heap.size(); ++i) {
    // A failed ASSERT returns only from this helper, so the calling test carries on after it.
    ASSERT_EQ(heap.at(i).queue->heap_handle(), HeapHandle(static_cast<int64_t>(i)));
    // The root has no parent, and (0 - 1) / 2 would wrap round to a huge position, at which at()
    // stops the process.
    if (i == 0) continue;
    ASSERT_FALSE(heap.at((i - 1) / 2).key > heap.at(i).key) << "at " << i;
  }
}

// Insertions, erasures at random positions and replacements against a
// reference map from queue to key; keys repeat often, so ties are exercised.
TEST(WorkQueueHeapTest, MatchesAReferenceModelUnderRandomOperations) {
  test::FakeTaskQueue task_queue;
  std::vector<std::unique_ptr<WorkQueue>> queues;
  for (int i = 0; i < 40; ++i) {
    queues.push_back(
        std::make_unique<WorkQueue>(&task_queue, "immediate", WorkQueue::QueueType::kImmediate));
  }
  // The fixed seed lets a failing step be reached again with the same build.
  std::mt19937 random(7);
  auto random_key = [&] {
    // Gives 12 * 3 * 3 = 108 possible keys for 40 queues.
    return TaskOrder(E(2 + random() % 12), T(random() % 3), static_cast<int32_t>(random() % 3));
  };
  WorkQueueHeap heap;
  // The queues outlive the heap; they must not be left holding positions.
  struct ClearOnExit {
    // Declared after the heap, so it is destroyed first, while the heap still exists. It also runs
    // when a failed ASSERT leaves the test early.
    ~ClearOnExit() { heap.clear(); }
    WorkQueueHeap& heap;
  } clear_on_exit{heap};
  std::map<WorkQueue*, TaskOrder> model;

  for (int step = 0; step < 4000; ++step) {
    WorkQueue* queue = queues[random() % queues.size()].get();
    const bool member = model.count(queue) != 0;
    // Insertion has two of the six cases and erasure one, and a case that does not suit the chosen
    // queue is skipped, so the heap both grows and shrinks.
    switch (random() % 6) {
      case 0:
      case 1:
        if (member) break;
        model.emplace(queue, random_key());
        heap.insert({model.at(queue), queue});
        break;
      case 2:
        if (!member) break;
        heap.erase(queue->heap_handle());
        model.erase(queue);
        break;
      case 3:
        if (!member) break;
        model.at(queue) = random_key();
        heap.Replace(queue->heap_handle(), {model.at(queue), queue});
        break;
      case 4:
        if (heap.empty()) break;
        if (random() % 2) {
          WorkQueue* top = heap.top().queue;
          model.at(top) = random_key();
          heap.ReplaceTop({model.at(top), top});
        } else {
          // The model goes first, because after pop() the top is another queue or there is none.
          model.erase(heap.top().queue.get());
          heap.pop();
        }
        break;
      case 5:
        // Only steps 0, 500, up to 3500 can clear, at most eight times in the run, which leaves
        // the heap time to fill in between.
        if (step % 500 != 0) break;
        heap.clear();
        model.clear();
        break;
    }
    ASSERT_EQ(heap.size(), model.size());
    ExpectConsistentHeap(heap);
    for (const auto& q : queues) {
      auto found = model.find(q.get());
      if (found == model.end()) {
        // Catches a handle left behind by an erase, a pop or a clear.
        ASSERT_FALSE(q->heap_handle().IsValid());
        continue;
      }
      const WorkQueueHeap::Entry& entry = heap.at(static_cast<size_t>(q->heap_handle().index()));
      ASSERT_EQ(entry.queue.get(), q.get());
      ASSERT_EQ(entry.key, found->second);
    }
    if (!model.empty()) {
      TaskOrder smallest = model.begin()->second;
      for (const auto& [q, key] : model) smallest = std::min(smallest, key);
      // Compares keys and not queues, since with equal smallest keys any one of their queues may
      // be on top.
      ASSERT_EQ(heap.top().key, smallest);
    }
  }
}

TEST(WorkQueueHeapTest, EqualKeysDoNotOvertakeEachOther) {
  test::FakeTaskQueue task_queue;
  WorkQueue first(&task_queue, "immediate", WorkQueue::QueueType::kImmediate);
  WorkQueue second(&task_queue, "immediate", WorkQueue::QueueType::kImmediate);
  WorkQueueHeap heap;
  const TaskOrder key(E(5), T(0), 0);
  heap.insert({key, &first});
  heap.insert({key, &second});
  EXPECT_EQ(heap.top().queue.get(), &first);
  // Replacing with the same key must leave the entry at position 0 and not send it below its
  // equal.
  heap.Replace(first.heap_handle(), {key, &first});
  EXPECT_EQ(heap.top().queue.get(), &first);
  heap.clear();
  EXPECT_FALSE(first.heap_handle().IsValid());
  EXPECT_FALSE(second.heap_handle().IsValid());
}

TEST(WorkQueueHeapTest, APositionOutsideTheHeapStops) {
  test::FakeTaskQueue task_queue;
  WorkQueue queue(&task_queue, "immediate", WorkQueue::QueueType::kImmediate);
  WorkQueueHeap heap;
  heap.insert({TaskOrder(E(2), T(0), 0), &queue});
  // With one entry, position 1 is the first one outside. The death test runs the statement in a
  // child process, so the heap here still holds its entry and can be cleared.
  EXPECT_DEATH(heap.erase(HeapHandle(1)), "");
  heap.clear();
}

// Records reports in two ways: `events` keeps their order, and `non_empty` keeps a balance per set
// index. A heap reported correctly stands at 1 or 0, while a repeated report would push the
// balance to 2 or -1.
class CountingSetObserver : public WorkQueueSets::Observer {
 public:
  void WorkQueueSetBecameEmpty(size_t set_index) override {
    --non_empty[set_index];
    events.push_back("empty " + std::to_string(set_index));
  }
  void WorkQueueSetBecameNonEmpty(size_t set_index) override {
    ++non_empty[set_index];
    events.push_back("non-empty " + std::to_string(set_index));
  }
  std::map<size_t, int> non_empty;
  std::vector<std::string> events;
};

TEST(WorkQueueSetsTest, AMoveBetweenPrioritiesReportsTheGainingSetFirst) {
  CountingSetObserver observer;
  WorkQueueSets sets("delayed", &observer, 3);
  test::FakeTaskQueue task_queue;
  WorkQueue& queue = *task_queue.delayed_work_queue();
  {
    // The inner block ends the pusher before the queue joins a set, so the first report comes from
    // AddQueue.
    WorkQueue::TaskPusher pusher = queue.CreateTaskPusher();
    pusher.Push(MakeTestTask({.sequence_order = 4}));
  }
  sets.AddQueue(&queue, 0);
  sets.ChangeSetIndex(&queue, 2);
  // AddQueue gives the first event. The move then enters heap 2 before it reports heap 0 empty.
  EXPECT_EQ(observer.events,
            std::vector<std::string>({"non-empty 0", "non-empty 2", "empty 0"}));
  EXPECT_TRUE(sets.IsSetEmpty(0));
  const auto oldest = sets.GetOldestQueueAndTaskOrderInSet(2);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->queue, &queue);
  EXPECT_EQ(oldest->order.enqueue_order(), E(4));

  // Moving to the same index, or moving a queue without a runnable task,
  // reports nothing.
  observer.events.clear();
  sets.ChangeSetIndex(&queue, 2);
  queue.InsertFence(Fence::BlockingFence());
  // The fence leaves the queue without a runnable front task; whatever the set reported for that
  // is dropped, so that only the following move is looked at.
  observer.events.clear();
  sets.ChangeSetIndex(&queue, 1);
  EXPECT_TRUE(observer.events.empty());
  // The index changes even without a heap entry, so the queue will enter the right heap once it is
  // runnable again.
  EXPECT_EQ(queue.work_queue_set_index(), 1u);
  EXPECT_EQ(sets.GetName(), std::string("delayed"));
  // Three priorities make 0 to 2 valid, so 3 is the first index outside.
  EXPECT_DEATH(sets.ChangeSetIndex(&queue, 3), "");
}

// Random work on several task queues' work queues in one set: pushes,
// selections of the oldest queue, front pushes, fences, priority changes,
// removals and re-additions. After every step the heaps hold exactly the
// registered runnable queues, under their front task orders, with correct
// handles, and the observer's counts match the non-empty heaps.
TEST(WorkQueueSetsTest, HeapsFollowTheirQueuesUnderRandomOperations) {
  constexpr size_t kPriorities = 4;
  CountingSetObserver observer;
  WorkQueueSets sets("immediate", &observer, kPriorities);
  std::vector<std::unique_ptr<test::FakeTaskQueue>> task_queues;
  for (int i = 0; i < 12; ++i) task_queues.push_back(std::make_unique<test::FakeTaskQueue>());
  // Delayed work queues do not refill themselves from an incoming queue, so tasks arrive only
  // through the pushes below.
  auto queue_at = [&](size_t i) -> WorkQueue& { return *task_queues[i]->delayed_work_queue(); };
  std::mt19937 random(99);
  // Shared by all queues and only ever raised, which keeps each queue's pushes in the
  // non-decreasing order that TaskPusher asks for.
  uint64_t next_order = 2;

  // Puts three queues at each priority. All are still empty, so no heap gains an entry yet.
  for (size_t i = 0; i < task_queues.size(); ++i) sets.AddQueue(&queue_at(i), i % kPriorities);

  for (int step = 0; step < 3000; ++step) {
    WorkQueue& queue = queue_at(random() % task_queues.size());
    switch (random() % 9) {
      case 0:
      case 1: {
        // The braces matter: leaving the case destroys the pusher, which is when the set is told,
        // and the checks after the switch rely on that.
        WorkQueue::TaskPusher pusher = queue.CreateTaskPusher();
        for (unsigned n = random() % 3 + 1; n > 0; --n) {
          pusher.Push(MakeTestTask({.sequence_order = next_order++}));
        }
        break;
      }
      case 2:
      case 3: {
        const size_t priority = random() % kPriorities;
        if (auto oldest = sets.GetOldestQueueAndTaskOrderInSet(priority)) {
          ASSERT_EQ(oldest->queue->GetFrontTaskOrder(), oldest->order);
          // Only a queue at the top of its heap may give up its front task this way, which is why
          // it comes from the lookup and is not the random `queue`.
          oldest->queue->TakeTaskFromWorkQueue();
        }
        break;
      }
      case 4:
        queue.PushNonNestableTaskToFront(MakeTestTask({.sequence_order = next_order++}));
        break;
      case 5:
        if (random() % 3 == 0) {
          queue.RemoveFence();
        } else {
          // Places the fence among the newest orders. With next_order at 20 and a draw of 3 it
          // stands at 17, so tasks 18 and 19 are hidden and 16 is not.
          queue.InsertFence(Fence::CreateWithEnqueueOrder(E(next_order - random() % 6)));
        }
        break;
      case 6:
        if (queue.work_queue_sets()) sets.ChangeSetIndex(&queue, random() % kPriorities);
        break;
      case 7:
        if (queue.work_queue_sets()) {
          // The queue keeps its tasks and its fence while it is out of the set, and other steps
          // may go on changing both. Adding it again must therefore pick up whatever front task it
          // has by then.
          sets.RemoveQueue(&queue);
        } else {
          sets.AddQueue(&queue, random() % kPriorities);
        }
        break;
      case 8:
        // Without a runnable front task there would be no heap entry, and the notification stops
        // the process on an invalid handle.
        if (queue.work_queue_sets() && queue.GetFrontTaskOrder()) {
          sets.OnQueuesFrontTaskChanged(&queue);  // an unchanged front
        }
        break;
    }

    size_t members = 0;
    for (size_t p = 0; p < kPriorities; ++p) {
      const WorkQueueHeap& heap = sets.heap_for_testing(p);
      ExpectConsistentHeap(heap);
      // Ties the reports to the heap's state: one more "non-empty" than "empty" while it has
      // entries, and equal numbers otherwise.
      ASSERT_EQ(observer.non_empty[p], heap.empty() ? 0 : 1) << "priority " << p;
      members += heap.size();
    }
    size_t runnable = 0;
    for (size_t i = 0; i < task_queues.size(); ++i) {
      WorkQueue& q = queue_at(i);
      const std::optional<TaskOrder> key = q.GetFrontTaskOrder();
      const bool should_be_member = q.work_queue_sets() && key;
      ASSERT_EQ(q.heap_handle().IsValid(), should_be_member) << "queue " << i;
      if (!should_be_member) continue;
      ++runnable;
      // Looks the entry up through the queue's own index and handle, so a wrong value in either
      // shows up as another queue or a stopped process.
      const WorkQueueHeap::Entry& entry = sets.heap_for_testing(q.work_queue_set_index())
                                              .at(static_cast<size_t>(q.heap_handle().index()));
      ASSERT_EQ(entry.queue.get(), &q);
      ASSERT_EQ(entry.key, *key);
    }
    // The loop above finds an entry for each runnable queue; equal totals then rule out extra
    // entries, such as a queue left behind in its old heap.
    ASSERT_EQ(members, runnable);
  }
}

TEST(WorkQueueSetsTest, ARunnableReportWithoutARunnableTaskStops) {
  CountingSetObserver observer;
  WorkQueueSets sets("immediate", &observer, 1);
  test::FakeTaskQueue task_queue;
  sets.AddQueue(task_queue.immediate_work_queue(), 0);
  // The registered queue is empty, so it has no front task order and the check on the key stops
  // the process before any heap is touched.
  EXPECT_DEATH(sets.OnTaskPushedToEmptyQueue(task_queue.immediate_work_queue()), "");
}

}  // namespace
}  // namespace base::sequence_manager
