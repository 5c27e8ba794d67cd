/*
 * Checks how a work queue keeps its heap entry in a group of sets in step with its front task and
 * its fence. Tests push tasks in batches, then insert or remove fences, take tasks or sweep
 * cancelled ones. After a step they compare two views: the events the sets sent to the recording
 * observer, and the key read back from the heap. A fake task queue supplies the immediate and
 * delayed queues, the incoming tasks and the call counters. Events pile up until a test takes
 * them, so a test drains them before the step it wants to judge.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequence_manager/fence.h"
#include "base/task/sequence_manager/test/fake_task_queue.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::MakeTestTask;
using test::T;

// Shortens enqueue orders in expectations and fences to plain numbers.
EnqueueOrder E(uint64_t value) { return EnqueueOrder::FromIntForTesting(value); }

// Sets just the sequence order; the checks below rely on the enqueue order coming out as the same
// number, so ImmediateTask(2) is later matched with E(2). With no closure given, the task carries
// a null one.
Task ImmediateTask(uint64_t order, OnceClosure closure = OnceClosure()) {
  return MakeTestTask({.sequence_order = order}, std::move(closure));
}

// Turns the callbacks into strings such as "empty 1", so one vector comparison checks the kind of
// event, the set index, the order and the number of events.
class RecordingSetObserver : public WorkQueueSets::Observer {
 public:
  void WorkQueueSetBecameEmpty(size_t set_index) override {
    events.push_back("empty " + std::to_string(set_index));
  }
  void WorkQueueSetBecameNonEmpty(size_t set_index) override {
    events.push_back("non-empty " + std::to_string(set_index));
  }
  // Hands over the recorded events and leaves the list empty, so the next check sees just what
  // happened since this call.
  std::vector<std::string> TakeEvents() { return std::exchange(events, {}); }

  std::vector<std::string> events;
};

// Holds the sets and the fake task queue that the tests share. The observer is declared before the
// sets, which keep being handed its address, and the task queue comes last, so it is destroyed
// first, while the sets and the observer still exist.
class WorkQueueTest : public testing::Test {
 protected:
  WorkQueue& immediate() { return *task_queue.immediate_work_queue(); }
  WorkQueue& delayed() { return *task_queue.delayed_work_queue(); }

  // Pushes the orders front to back through one pusher. The pusher ends with this function, so the
  // batch is finished before the caller looks at the events or the heap.
  void Push(WorkQueue& queue, std::vector<uint64_t> orders) {
    WorkQueue::TaskPusher pusher = queue.CreateTaskPusher();
    for (uint64_t order : orders) pusher.Push(ImmediateTask(order));
  }

  // The key under which the set holds `queue`, or none.
  std::optional<uint64_t> HeapKey(const WorkQueue& queue) {
    // An invalid handle means the queue has no heap entry, because it is in no set, is empty or is
    // blocked by its fence.
    if (!queue.heap_handle().IsValid()) return std::nullopt;
    const WorkQueueHeap& heap = sets.heap_for_testing(queue.work_queue_set_index());
    // The handle stores the entry's position in the heap. The check that follows proves that the
    // position still leads back to this queue, so a stale handle shows up as a failure and not as
    // a wrong key.
    const WorkQueueHeap::Entry& entry = heap.at(static_cast<size_t>(queue.heap_handle().index()));
    EXPECT_EQ(entry.queue.get(), &queue);
    return entry.key.enqueue_order().value();
  }

  RecordingSetObserver observer;
  // Three sets give the valid indices 0 to 2; the tests pick different ones so that an event with
  // the wrong index would be noticed.
  WorkQueueSets sets{"immediate", &observer, 3};
  test::FakeTaskQueue task_queue;
};

// Runs a table of fence positions against queues that belong to no set, then repeats the
// comparison for a delayed task whose run time matters.
TEST_F(WorkQueueTest, FencesBlockTheTasksAtAndAfterThem) {
  struct Case {
    const char* name;
    std::vector<uint64_t> orders;
    std::optional<Fence> fence;
    bool blocked;
    // The order expected from GetFrontTaskOrder: none when the queue is empty or blocked.
    std::optional<uint64_t> front_order;
  };
  // The fence blocks from its own order onwards. With a fence at 5, a front of 4 passes although 6
  // waits behind it, while fronts of 5 and 6 are blocked. A fenced queue counts as blocked even
  // when it is empty; an empty one without a fence does not.
  const Case cases[] = {
      {"no fence, empty", {}, std::nullopt, false, std::nullopt},
      {"no fence", {5, 6}, std::nullopt, false, 5},
      {"fenced and empty", {}, Fence::CreateWithEnqueueOrder(E(5)), true, std::nullopt},
      {"front before the fence", {4, 6}, Fence::CreateWithEnqueueOrder(E(5)), false, 4},
      {"front at the fence", {5, 6}, Fence::CreateWithEnqueueOrder(E(5)), true, std::nullopt},
      {"front after the fence", {6}, Fence::CreateWithEnqueueOrder(E(5)), true, std::nullopt},
      {"blocking fence", {2}, Fence::BlockingFence(), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkQueue queue(&task_queue, "immediate", WorkQueue::QueueType::kImmediate);
    Push(queue, c.orders);
    if (c.fence) queue.InsertFenceSilently(*c.fence);
    EXPECT_EQ(queue.BlockedByFence(), c.blocked);
    const std::optional<TaskOrder> front = queue.GetFrontTaskOrder();
    ASSERT_EQ(front.has_value(), c.front_order.has_value());
    if (front) {
      EXPECT_EQ(front->enqueue_order().value(), *c.front_order);
    }
    // Unlike GetFrontTaskOrder, GetFrontTask ignores the fence: a blocked queue still shows its
    // front task, and null means that it has no tasks.
    EXPECT_EQ(queue.GetFrontTask() != nullptr, !c.orders.empty());
  }

  // A delayed task is compared on its whole task order: at the fence's
  // enqueue order its run time puts it behind the fence.
  WorkQueue queue(&task_queue, "delayed", WorkQueue::QueueType::kDelayed);
  {
    WorkQueue::TaskPusher pusher = queue.CreateTaskPusher();
    pusher.Push(MakeTestTask({.sequence_order = 3, .enqueue_order = 7, .delayed_run_time = T(10)}));
  }
  queue.InsertFenceSilently(Fence::CreateWithEnqueueOrder(E(7)));
  EXPECT_TRUE(queue.BlockedByFence());
  // The new fence replaces the one at 7. The task's enqueue order 7 is now below 8, which decides
  // the comparison before the run time is looked at.
  queue.InsertFenceSilently(Fence::CreateWithEnqueueOrder(E(8)));
  EXPECT_FALSE(queue.BlockedByFence());
}

// Follows one queue through blocking, unblocking and fence removal. The return value reports
// whether the call unblocked the queue, so it is false when a call blocks it, leaves it blocked or
// finds it already free.
TEST_F(WorkQueueTest, InsertingAndRemovingFencesMovesTheQueueOutOfAndIntoItsHeap) {
  Push(immediate(), {2, 3});
  sets.AddQueue(&immediate(), 1);
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"non-empty 1"}));

  // A blocking fence on a non-empty queue: its only priority empties.
  EXPECT_FALSE(immediate().InsertFence(Fence::BlockingFence()));
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"empty 1"}));
  EXPECT_FALSE(immediate().heap_handle().IsValid());
  // The front task has order 2, so a fence at 2 still blocks it. The queue is already out of its
  // heap, and no second "empty 1" may be sent.
  EXPECT_FALSE(immediate().InsertFence(Fence::CreateWithEnqueueOrder(E(2))));
  EXPECT_TRUE(observer.TakeEvents().empty());

  // A later fence lets the front task through.
  EXPECT_TRUE(immediate().InsertFence(Fence::CreateWithEnqueueOrder(E(3))));
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"non-empty 1"}));
  EXPECT_EQ(HeapKey(immediate()), 2u);
  // A fence that neither blocked nor blocks changes nothing.
  EXPECT_FALSE(immediate().InsertFence(Fence::CreateWithEnqueueOrder(E(9))));
  EXPECT_TRUE(observer.TakeEvents().empty());
  EXPECT_EQ(HeapKey(immediate()), 2u);

  EXPECT_FALSE(immediate().InsertFence(Fence::BlockingFence()));
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"empty 1"}));
  // With the fence gone, the front task 2 becomes runnable, so the call returns true and the queue
  // goes back under its old key.
  EXPECT_TRUE(immediate().RemoveFence());
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"non-empty 1"}));
  EXPECT_EQ(HeapKey(immediate()), 2u);
  EXPECT_FALSE(immediate().RemoveFence());

  // Outside a set both report false.
  WorkQueue loose(&task_queue, "immediate", WorkQueue::QueueType::kImmediate);
  Push(loose, {4});
  EXPECT_FALSE(loose.InsertFence(Fence::BlockingFence()));
  EXPECT_FALSE(loose.RemoveFence());
}

// The fence at 5 is set while the queue is empty, so the later push of 7 must check the fence
// before it gives the queue a heap entry.
TEST_F(WorkQueueTest, AnEmptyFencedQueueStaysOutOfItsHeapWhenATaskBehindTheFenceArrives) {
  sets.AddQueue(&immediate(), 0);
  EXPECT_FALSE(immediate().InsertFence(Fence::CreateWithEnqueueOrder(E(5))));
  EXPECT_TRUE(immediate().BlockedByFence());
  Push(immediate(), {7});
  EXPECT_TRUE(observer.TakeEvents().empty());
  EXPECT_TRUE(sets.IsSetEmpty(0));

  // Removing the fence is what first makes task 7 visible to the set, hence the event here and not
  // at the push.
  EXPECT_TRUE(immediate().RemoveFence());
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"non-empty 0"}));
  EXPECT_EQ(HeapKey(immediate()), 7u);
}

TEST_F(WorkQueueTest, APusherTellsTheSetOnceForABatch) {
  sets.AddQueue(&delayed(), 2);
  Push(delayed(), {4, 5, 6});
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"non-empty 2"}));
  EXPECT_EQ(HeapKey(delayed()), 4u);
  // A batch onto a non-empty queue leaves the front, and the set, alone.
  Push(delayed(), {7, 8});
  EXPECT_TRUE(observer.TakeEvents().empty());
  EXPECT_EQ(HeapKey(delayed()), 4u);
  EXPECT_EQ(delayed().Size(), 5u);
}

// Covers the difference between the two queue types when their last task is taken: the immediate
// one refills itself, the delayed one leaves its set.
TEST_F(WorkQueueTest, TakingTheLastImmediateTaskReloadsFromTheIncomingQueue) {
  Push(immediate(), {2, 3});
  sets.AddQueue(&immediate(), 0);
  task_queue.incoming().push_back(ImmediateTask(7));
  task_queue.incoming().push_back(ImmediateTask(8));
  // Drops the "non-empty 0" sent when the filled queue was added, so that the later check for no
  // events covers just the takes.
  observer.TakeEvents();

  // One task is left after this take, so the heap key moves from 2 to 3 and the incoming queue is
  // not touched yet.
  EXPECT_EQ(immediate().TakeTaskFromWorkQueue().enqueue_order, E(2));
  EXPECT_EQ(HeapKey(immediate()), 3u);
  EXPECT_EQ(task_queue.take_incoming_calls, 0);

  // Emptied: the incoming tasks are taken over at once, and the heap entry
  // moves on to them without the set ever becoming empty.
  EXPECT_EQ(immediate().TakeTaskFromWorkQueue().enqueue_order, E(3));
  EXPECT_EQ(task_queue.take_incoming_calls, 1);
  EXPECT_EQ(HeapKey(immediate()), 7u);
  EXPECT_EQ(immediate().Size(), 2u);
  EXPECT_TRUE(task_queue.incoming().empty());
  EXPECT_TRUE(observer.TakeEvents().empty());
  // Two takes give two trace calls; the reload during the second one adds none.
  EXPECT_EQ(task_queue.trace_queue_size_calls, 2);

  // A delayed work queue does not reload; its set becomes empty.
  sets.AddQueue(&delayed(), 1);
  Push(delayed(), {9});
  observer.TakeEvents();
  task_queue.incoming().push_back(ImmediateTask(10));
  EXPECT_EQ(delayed().TakeTaskFromWorkQueue().enqueue_order, E(9));
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"empty 1"}));
  // The count is still 1 from the immediate queue, so task 10 was left waiting in the incoming
  // queue.
  EXPECT_EQ(task_queue.take_incoming_calls, 1);
}

TEST_F(WorkQueueTest, TakeImmediateIncomingQueueTasksFillsAnEmptyQueue) {
  sets.AddQueue(&immediate(), 0);
  immediate().TakeImmediateIncomingQueueTasks();  // nothing incoming
  EXPECT_TRUE(observer.TakeEvents().empty());
  task_queue.incoming().push_back(ImmediateTask(4));
  immediate().TakeImmediateIncomingQueueTasks();
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"non-empty 0"}));
  EXPECT_EQ(HeapKey(immediate()), 4u);

  // A non-empty work queue would have its tasks reordered.
  task_queue.incoming().push_back(ImmediateTask(5));
  // The death test runs the call in a child process, so the queues in this process stay as they
  // were. The empty pattern accepts whatever the child prints.
  EXPECT_DEATH(immediate().TakeImmediateIncomingQueueTasks(), "");
}

// Covers a task put back at the front, both without a fence and on either side of one.
TEST_F(WorkQueueTest, PushingANonNestableTaskBackToTheFront) {
  sets.AddQueue(&immediate(), 0);
  immediate().PushNonNestableTaskToFront(ImmediateTask(6));  // into an empty queue
  EXPECT_EQ(observer.TakeEvents(), std::vector<std::string>({"non-empty 0"}));
  // Order 3 goes ahead of 6, so the heap key must drop to 3. The set stayed non-empty throughout,
  // which is why no event is expected.
  immediate().PushNonNestableTaskToFront(ImmediateTask(3));  // a new, older front
  EXPECT_TRUE(observer.TakeEvents().empty());
  EXPECT_EQ(HeapKey(immediate()), 3u);

  // A fenced queue whose pushed-back task lies before the fence is unblocked.
  sets.AddQueue(&delayed(), 1);
  Push(delayed(), {8});
  // The front task 8 lies behind a fence at 7, so the queue loses its heap entry.
  delayed().InsertFence(Fence::CreateWithEnqueueOrder(E(7)));
  EXPECT_FALSE(delayed().heap_handle().IsValid());
  // Order 5 is before the fence at 7, so the new front is runnable and the queue returns to its
  // heap without the fence being touched.
  delayed().PushNonNestableTaskToFront(ImmediateTask(5));
  EXPECT_EQ(HeapKey(delayed()), 5u);
  // One behind the fence stays out.
  WorkQueue& queue = delayed();
  // Taking 5 brings 8 to the front again, which the fence at 7 still blocks.
  queue.TakeTaskFromWorkQueue();
  EXPECT_FALSE(queue.heap_handle().IsValid());
  queue.PushNonNestableTaskToFront(ImmediateTask(9));
  EXPECT_FALSE(queue.heap_handle().IsValid());
}

// Bound into a task's closure, it makes the moment of the task's destruction visible to the test.
struct DestructionProbe {
  // Records, when the task's closure goes, the key under which the set then
  // holds the queue (0 when it holds none).
  DestructionProbe(const WorkQueueSets* sets, std::vector<uint64_t>* keys)
      : sets(sets), keys(keys) {}
  ~DestructionProbe() {
    const auto oldest = sets->GetOldestQueueAndTaskOrderInSet(0);
    // Reads set 0, so the probe works just for tasks in a queue that was added under that index.
    keys->push_back(oldest ? oldest->order.enqueue_order().value() : 0);
  }
  const WorkQueueSets* sets;
  std::vector<uint64_t>* keys;
};

// Target of the cancellable closures. Binding through its weak pointer lets a test cancel the
// tasks by invalidating the factory, and the probe argument is owned by the closure until then.
struct Receiver {
  void Run(std::unique_ptr<DestructionProbe>) {}
  WeakPointerFactory<Receiver> weak_factory{this};
};

// Destroying a task may run code that looks at the sets, so the sweep has to bring the heap up to
// date before it lets the removed tasks go.
TEST_F(WorkQueueTest, RemovingCancelledFrontTasksDestroysThemAfterTheSetIsUpdated) {
  Receiver cancelled_receiver;
  // Probes write here through a raw pointer, and the queue that holds them is a fixture member
  // that outlives this local. The sweeps below therefore have to destroy each probe before the
  // test ends.
  std::vector<uint64_t> keys_at_destruction;
  {
    WorkQueue::TaskPusher pusher = immediate().CreateTaskPusher();
    // Orders 2, 3 and 4 form the cancellable run at the front, 5 is a live task without a
    // receiver, and 6 is cancellable but sits behind it.
    for (uint64_t order = 2; order <= 4; ++order) {
      pusher.Push(ImmediateTask(
          order, BindOnce(&Receiver::Run, cancelled_receiver.weak_factory.GetWeakPointer(),
                          std::make_unique<DestructionProbe>(&sets, &keys_at_destruction))));
    }
    pusher.Push(ImmediateTask(5));
    pusher.Push(ImmediateTask(
        6, BindOnce(&Receiver::Run, cancelled_receiver.weak_factory.GetWeakPointer(),
                    std::make_unique<DestructionProbe>(&sets, &keys_at_destruction))));
  }
  sets.AddQueue(&immediate(), 0);
  observer.TakeEvents();

  // Nothing cancelled yet: nothing removed.
  EXPECT_FALSE(immediate().RemoveAllCanceledTasksFromFront());
  EXPECT_EQ(task_queue.trace_queue_size_calls, 0);

  // Cancels 2, 3, 4 and 6 at once without telling the queue, which finds out when it sweeps.
  cancelled_receiver.weak_factory.InvalidateAll();
  EXPECT_TRUE(immediate().RemoveAllCanceledTasksFromFront());
  EXPECT_EQ(immediate().Size(), 2u);
  EXPECT_EQ(immediate().GetFrontTask()->enqueue_order, E(5));
  EXPECT_EQ(HeapKey(immediate()), 5u);
  // Each of the three probes saw key 5, the front after the sweep. A task destroyed before the
  // update would have recorded the old key 2.
  EXPECT_EQ(keys_at_destruction, std::vector<uint64_t>({5, 5, 5}));
  EXPECT_EQ(task_queue.trace_queue_size_calls, 1);
  EXPECT_TRUE(observer.TakeEvents().empty());
  // The live front stops the sweep; the cancelled task behind it stays.
  EXPECT_FALSE(immediate().RemoveAllCanceledTasksFromFront());

  // Emptied by the sweep, an immediate queue reloads from its incoming
  // queue before the set hears about its new front.
  immediate().TakeTaskFromWorkQueue();
  task_queue.incoming().push_back(ImmediateTask(12));
  EXPECT_TRUE(immediate().RemoveAllCanceledTasksFromFront());
  EXPECT_EQ(HeapKey(immediate()), 12u);
  // The probe of task 6 already saw 12, so the reload and the heap update both came before its
  // destruction.
  EXPECT_EQ(keys_at_destruction.back(), 12u);

  // Outside a set nothing is removed.
  WorkQueue loose(&task_queue, "immediate", WorkQueue::QueueType::kImmediate);
  {
    WorkQueue::TaskPusher pusher = loose.CreateTaskPusher();
    pusher.Push(ImmediateTask(
        20, BindOnce(&Receiver::Run, cancelled_receiver.weak_factory.GetWeakPointer(), nullptr)));
  }
  // This task's weak pointer was taken after the first invalidation, so a second one is needed to
  // cancel it. The sweep still returns false and the size stays 1.
  cancelled_receiver.weak_factory.InvalidateAll();
  EXPECT_FALSE(loose.RemoveAllCanceledTasksFromFront());
  EXPECT_EQ(loose.Size(), 1u);
}

// Checks the order of the snapshot by picking the enqueue order out of each task's dictionary and
// ignoring the other keys.
TEST_F(WorkQueueTest, SnapshotListsTheTasksFrontToBack) {
  Push(immediate(), {3, 4, 5});
  const ValueList list = immediate().AsValue(T(0));
  ASSERT_EQ(list.size(), 3u);
  std::vector<int32_t> orders;
  for (const Value& value : list) {
    for (const auto& [key, entry] : value.GetDict()) {
      if (key == "enqueue_order") orders.push_back(entry.GetInt());
    }
  }
  EXPECT_EQ(orders, std::vector<int32_t>({3, 4, 5}));
}

}  // namespace
}  // namespace base::sequence_manager
