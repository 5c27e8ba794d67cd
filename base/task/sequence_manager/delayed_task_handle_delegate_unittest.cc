/*
 * Exercises cancelable delayed posts end to end: a task is pushed into a fake queue's delayed
 * heap, and its handle is then cancelled, destroyed or left alone. The fixture's delegate stays
 * reachable through a raw pointer, so a test can compare the position the heap reported with where
 * the task really sits. Cancellations made by the test body take effect at once, while those made
 * on another thread wait in the recording runner until RunPendingTasks. Counters in the fakes show
 * whether a cancellation reached the queue, and recorded wake-ups show whether the earliest run
 * time moved.
 */
#include "base/task/sequence_manager/delayed_task_handle_delegate.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/test/fake_task_queue.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeTaskQueue;
using test::MakeTestTask;
using test::RecordingSequenceManager;
using test::RecordingTaskRunner;
using test::T;

// A recorded wake-up compares equal only if leeway, resolution and policy match too, so these are
// fixed to what an ordinary post here produces.
WakeUp W(int64_t time_us) { return WakeUp{T(time_us), TimeSpan(), WakeUpResolution::kLow,
                                          DelayPolicy::kFlexibleNoSooner}; }

class NullSetObserver : public WorkQueueSets::Observer {
 public:
  void WorkQueueSetBecameEmpty(size_t) override {}
  void WorkQueueSetBecameNonEmpty(size_t) override {}
};

// A cancelable post on the queue's bound thread: the handle, and the
// delegate it owns (to read the heap position the task reports).
struct Posted {
  DelayedTaskHandle handle;
  // Not owned: it dangles as soon as the handle destroys the delegate.
  DelayedTaskHandleDelegate* delegate;
};

class DelayedTaskHandleTest : public testing::Test {
 protected:
  Posted PostCancelable(uint64_t sequence, int64_t run_time_us,
                        OnceClosure closure = OnceClosure()) {
    auto delegate = std::make_unique<DelayedTaskHandleDelegate>(&queue);
    // Taken before the move below, which leaves the unique_ptr null.
    DelayedTaskHandleDelegate* raw = delegate.get();
    LazyNow lazy_now(&manager.clock);
    // The task gets its weak pointer while the delegate is still held here. Ownership passes to
    // the handle only after the push, so the heap can report the position to a live delegate.
    queue.PushDelayedTask(MakeTestTask({.sequence_order = sequence,
                                        .delayed_run_time = T(run_time_us),
                                        .delegate = delegate->GetWeakPtr()},
                                       std::move(closure)),
                          &lazy_now);
    return Posted{DelayedTaskHandle(std::move(delegate)), raw};
  }

  // The heap order holds and every task with a live delegate is where its
  // delegate says.
  void ExpectHeapConsistent() {
    const DelayedIncomingQueue& heap = queue.delayed_incoming();
    for (size_t i = 0; i < heap.size(); ++i) {
      const Task& task = heap.at_for_testing(i);
      // A task without a delegate, or with a dead one, must report no position; with a live one it
      // must report its own index.
      ASSERT_EQ(task.GetHeapHandle().IsValid(), !task.delayed_task_handle_delegate.IsEmpty() &&
                                                    task.delayed_task_handle_delegate.IsValid());
      if (task.GetHeapHandle().IsValid()) {
        ASSERT_EQ(task.GetHeapHandle(), HeapHandle(static_cast<int64_t>(i)));
      }
      if (i == 0) continue;
      // The parent of index i is (i - 1) / 2, so index 5 is compared with index 2. Equal run times
      // are allowed.
      ASSERT_FALSE(heap.at_for_testing((i - 1) / 2).latest_delayed_run_time() >
                   task.latest_delayed_run_time());
    }
  }

  RecordingSequenceManager manager;
  // Bound to the thread that builds the fixture, so MustRouteCancellation is false for
  // cancellations made in a test body.
  RefPtr<AssociatedThreadId> thread = AssociatedThreadId::CreateBound();
  RefPtr<RecordingTaskRunner> runner = MakeRefCounted<RecordingTaskRunner>();
  DefaultWakeUpQueue wake_ups{thread, &manager};
  // Declared last because it uses all the members above; it is therefore also destroyed first.
  FakeTaskQueue queue{&wake_ups, &manager.clock, thread, runner};
};

TEST_F(DelayedTaskHandleTest, CancellingTheTopMovesTheWakeUpAndADeepCancelDoesNot) {
  std::vector<Posted> posted;
  // Sequence numbers 2 to 8 with run times 100 to 700, so the first post is the root and sets the
  // wake-up.
  for (uint64_t i = 0; i < 7; ++i) posted.push_back(PostCancelable(2 + i, 100 * (i + 1)));
  EXPECT_EQ(manager.wake_ups.back(), W(100));
  ASSERT_EQ(posted[0].delegate->GetHeapHandle(), HeapHandle(0));

  posted[0].handle.CancelTask();
  EXPECT_FALSE(posted[0].handle.IsValid());
  EXPECT_EQ(queue.delayed_incoming().size(), 6u);
  EXPECT_EQ(manager.wake_ups.back(), W(200));
  ExpectHeapConsistent();

  const size_t reports = manager.wake_ups.size();
  // Any index above 0 is not the root, so removing this task (sequence 7, due at 600) leaves the
  // earliest time at 200 and no new wake-up is reported.
  ASSERT_GT(posted[5].delegate->GetHeapHandle().index(), 0);
  posted[5].handle.CancelTask();
  EXPECT_EQ(queue.delayed_incoming().size(), 5u);
  EXPECT_EQ(manager.wake_ups.size(), reports);
  EXPECT_EQ(wake_ups.GetNextDelayedWakeUp(), W(200));
  ExpectHeapConsistent();
  EXPECT_EQ(queue.remove_cancelable_calls, 2);

  std::vector<int32_t> left;
  while (!queue.delayed_incoming().empty()) {
    left.push_back(queue.delayed_incoming().take_top().sequence_num);
  }
  // Sequences 2 and 7 were cancelled; the rest come out in run-time order.
  EXPECT_EQ(left, std::vector<int32_t>({3, 4, 5, 6, 8}));
}

TEST_F(DelayedTaskHandleTest, CancellingAfterTheStartOrTwiceDoesNothing) {
  Posted started = PostCancelable(2, 100);
  Posted twice = PostCancelable(3, 200);

  // Takes out the earlier task, due at 100, as the queue would before running it.
  Task task = queue.delayed_incoming().take_top();
  EXPECT_TRUE(task.WillRunTask());
  EXPECT_FALSE(started.handle.IsValid());
  // WillRunTask invalidated the weak pointer, so the cancellation ends before it reaches the
  // queue.
  started.handle.CancelTask();
  EXPECT_EQ(queue.remove_cancelable_calls, 0);

  twice.handle.CancelTask();
  twice.handle.CancelTask();
  EXPECT_EQ(queue.remove_cancelable_calls, 1);
  EXPECT_TRUE(queue.delayed_incoming().empty());
}

TEST_F(DelayedTaskHandleTest, ADestroyedHandleLeavesItsTaskUntilItIsDueAndThenItIsDropped) {
  NullSetObserver observer;
  WorkQueueSets sets("delayed", &observer, 1);
  sets.AddQueue(queue.delayed_work_queue(), 0);
  bool ran = false;
  {
    // The handle dies at the end of this scope and its delegate with it. That invalidates the
    // task's weak pointer but does not touch the heap.
    Posted posted = PostCancelable(2, 100, BindOnce([](bool* ran) { *ran = true; }, &ran));
  }
  ASSERT_EQ(queue.delayed_incoming().size(), 1u);
  EXPECT_TRUE(queue.delayed_incoming().top().IsCanceled());
  EXPECT_FALSE(queue.delayed_incoming().top().GetHeapHandle().IsValid());

  LazyNow lazy_now(T(100));
  // At time 100 the task is due and moves to the work queue although it is cancelled; it is
  // dropped only when the front is swept below.
  wake_ups.MoveReadyDelayedTasksToWorkQueues(&lazy_now, EnqueueOrder::FromIntForTesting(9));
  EXPECT_EQ(queue.delayed_work_queue()->Size(), 1u);
  EXPECT_TRUE(queue.delayed_work_queue()->RemoveAllCanceledTasksFromFront());
  EXPECT_TRUE(queue.delayed_work_queue()->Empty());
  EXPECT_FALSE(ran);
  // The sets and the observer are locals, while the queue belongs to the fixture and outlives
  // them, so it must leave the set first.
  sets.RemoveQueue(queue.delayed_work_queue());
}

// Off the queue's thread a cancellation touches neither the heap nor the
// task: it travels to the queue's sequence and happens there.
TEST_F(DelayedTaskHandleTest, ACancellationFromAnotherThreadHappensOnTheQueuesThread) {
  Posted first = PostCancelable(2, 100);
  Posted second = PostCancelable(3, 200);
  // Joining at once orders the thread's work before the checks below, so they read the counters
  // without a race.
  std::thread([&] {
    first.handle.CancelTask();
    second.handle.CancelTask();
  }).join();
  EXPECT_EQ(runner->posted_count(), 2);
  EXPECT_EQ(queue.remove_cancelable_calls, 0);
  EXPECT_EQ(queue.delayed_incoming().size(), 2u);

  // A handle destroyed before its cancellation arrives: the cancellation
  // does nothing, and the task counts as cancelled anyway.
  second.handle = DelayedTaskHandle();
  // Both posted closures count as run, but the second one's weak pointer died with its delegate,
  // so only the first reaches the queue.
  EXPECT_EQ(runner->RunPendingTasks(), 2);
  EXPECT_FALSE(first.handle.IsValid());
  EXPECT_EQ(queue.remove_cancelable_calls, 1);
  EXPECT_EQ(queue.remove_cancelable_off_thread_calls, 0);
  ASSERT_EQ(queue.delayed_incoming().size(), 1u);
  EXPECT_TRUE(queue.delayed_incoming().top().IsCanceled());
  EXPECT_EQ(manager.wake_ups.back(), W(200));
}

// One thread cancels half of each round's handles while the queue's thread
// keeps reshaping the heap and running the cancellations that arrive. Every
// heap edit stays on the queue's thread, and each round ends with exactly
// the cancelled tasks gone and the others where their handles say.
TEST_F(DelayedTaskHandleTest, ConcurrentCancellationsLeaveTheHeapToItsOwnThread) {
  constexpr int kRounds = 40;
  constexpr int kTasksPerRound = 16;
  WaitableEvent go(WaitableEventResetPolicy::kAutomatic, WaitableEventInitialState::kNotSignaled);
  // Manual reset keeps the event signaled until Reset, so polling it in the loop below does not
  // consume it.
  WaitableEvent done(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  // Shared without a lock: the queue's thread changes it only while the canceller waits for go,
  // and the canceller reads it only between go and done.
  std::vector<DelayedTaskHandle*> to_cancel;
  std::atomic<bool> quit{false};
  std::thread canceller([&] {
    for (;;) {
      go.Wait();
      if (quit.load()) return;
      for (DelayedTaskHandle* handle : to_cancel) handle->CancelTask();
      done.Signal();
    }
  });

  // The seed is fixed, but the number of draws in the polling loop depends on thread timing, so
  // run times after the first round can vary.
  std::mt19937 random(5);
  uint64_t sequence = 2;
  // Far above the 640 numbers the handles use (2 to 641), so the two ranges never meet.
  uint64_t filler_sequence = 1000000;
  int expected_removals = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Posted> posted;
    for (int i = 0; i < kTasksPerRound; ++i) {
      posted.push_back(PostCancelable(sequence++, 1000 + random() % 5000));
    }
    to_cancel.clear();
    // Pointers are taken only once the vector is full, since a push_back could move the handles.
    // Even indexes give 8 of the 16.
    for (int i = 0; i < kTasksPerRound; i += 2) to_cancel.push_back(&posted[i].handle);
    go.Signal();

    int fillers = 0;
    while (!done.IsSignaled()) {
      // Fillers sort before every handle's task: pushing and taking them
      // moves the handles' tasks around the heap.
      if (fillers < 8 && random() % 2) {
        // Filler run times lie between 1 and 8, below the handles' minimum of 1000, so take_top
        // removes a filler as long as one is left.
        queue.delayed_incoming().push(
            MakeTestTask({.sequence_order = filler_sequence++, .delayed_run_time = T(1 + fillers)}));
        ++fillers;
      } else if (fillers > 0) {
        queue.delayed_incoming().take_top();
        --fillers;
      }
      runner->RunPendingTasks();
    }
    while (fillers-- > 0) queue.delayed_incoming().take_top();
    done.Reset();
    // done is signaled after the last cancellation was posted, so this call drains whatever the
    // polling loop did not get to.
    runner->RunPendingTasks();
    expected_removals += kTasksPerRound / 2;

    // The count runs across rounds: 8 after the first, 320 after the last.
    ASSERT_EQ(queue.remove_cancelable_calls, expected_removals);
    ASSERT_EQ(queue.remove_cancelable_off_thread_calls, 0);
    ASSERT_EQ(queue.delayed_incoming().size(), static_cast<size_t>(kTasksPerRound / 2));
    ExpectHeapConsistent();
    for (int i = 0; i < kTasksPerRound; ++i) {
      ASSERT_EQ(posted[i].handle.IsValid(), i % 2 == 1) << "round " << round << " task " << i;
      if (i % 2 == 0) continue;
      const HeapHandle position = posted[i].delegate->GetHeapHandle();
      ASSERT_TRUE(position.IsValid());
      ASSERT_EQ(queue.delayed_incoming().at_for_testing(static_cast<size_t>(position.index()))
                    .delayed_task_handle_delegate.get(),
                posted[i].delegate);
    }
    while (!queue.delayed_incoming().empty()) queue.delayed_incoming().take_top();
  }

  // Stored before the signal, so the woken canceller returns without reading to_cancel, whose
  // pointers refer to the last round's destroyed handles.
  quit.store(true);
  go.Signal();
  canceller.join();
}

}  // namespace
}  // namespace base::sequence_manager
