/*
 * Checks the value types a task passes through, without running a sequence manager. A PostedTask
 * is turned into a Task, whose enqueue order, run time and sequence number form the TaskOrder that
 * fences compare against. Cancellation and heap positions travel through a weak pointer from the
 * task to the delegate of its handle, so the tests control which side dies first. Runners and
 * queues are passed as null because none of these paths needs them.
 */
#include "base/task/sequence_manager/task.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/memory/weak_pointer.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/delayed_task_handle_delegate.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/fence.h"
#include "base/task/sequence_manager/posted_task.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/task_order.h"
#include "base/task/sequence_manager/wake_up.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

TickTime T(int64_t us) { return TickTime::FromMicroseconds(us); }
TimeSpan Us(int64_t us) { return TimeSpan::FromMicroseconds(us); }

// A closure body with no effect: the tests care whether a closure is present, not what it does.
void Nothing() {}

// One row: (run time, leeway, policy) -> earliest and latest time.
struct TimesCase {
  TickTime time;
  TimeSpan leeway;
  DelayPolicy policy;
  TickTime earliest;
  TickTime latest;
};

// The policy decides on which side of the run time the leeway falls. With time 100 and leeway 8,
// kFlexibleNoSooner gives 100 to 108, kFlexiblePreferEarly gives 92 to 100, and kPrecise ignores
// the leeway. In the last row the maximum minus 3 plus 8 would overflow by 5, so the latest time
// stops at the maximum instead of wrapping to a negative time.
const TimesCase kTimesCases[] = {
    {T(100), Us(8), DelayPolicy::kFlexibleNoSooner, T(100), T(108)},
    {T(100), Us(8), DelayPolicy::kFlexiblePreferEarly, T(92), T(100)},
    {T(100), Us(8), DelayPolicy::kPrecise, T(100), T(100)},
    {T(100), Us(0), DelayPolicy::kFlexibleNoSooner, T(100), T(100)},
    // Saturation: an infinite leeway pushes a finite time to an infinity.
    {T(100), TimeSpan::Max(), DelayPolicy::kFlexibleNoSooner, T(100), TickTime::Max()},
    {T(100), TimeSpan::Max(), DelayPolicy::kFlexiblePreferEarly, TickTime::Min(), T(100)},
    {TickTime::Max(), Us(8), DelayPolicy::kFlexiblePreferEarly, TickTime::Max(),
     TickTime::Max()},
    {T(std::numeric_limits<int64_t>::max() - 3), Us(8), DelayPolicy::kFlexibleNoSooner,
     T(std::numeric_limits<int64_t>::max() - 3), TickTime::Max()},
};

TEST(TaskTimesTest, PendingTaskAndWakeUpFollowTheirPolicy) {
  for (const TimesCase& c : kTimesCases) {
    SCOPED_TRACE(testing::Message() << "time " << c.time.ToMicroseconds() << " leeway "
                                    << c.leeway.InMicroseconds() << " policy "
                                    << static_cast<int>(c.policy));
    PendingTask task(FROM_HERE, BindOnce(&Nothing), T(5), c.time, c.leeway, c.policy);
    EXPECT_EQ(task.earliest_delayed_run_time(), c.earliest);
    EXPECT_EQ(task.latest_delayed_run_time(), c.latest);
    // The desired time is the requested one. Neither leeway nor policy moves it, nor does the
    // queue time of 5.
    EXPECT_EQ(task.GetDesiredExecutionTime(), c.time);

    // PendingTask and WakeUp each offer these two bounds. Running both through the same table
    // keeps them in agreement, so that a wake-up covers the same window as its task.
    const WakeUp wake_up{c.time, c.leeway, WakeUpResolution::kLow, c.policy};
    EXPECT_EQ(wake_up.earliest_time(), c.earliest);
    EXPECT_EQ(wake_up.latest_time(), c.latest);
  }
}

// Without a delayed run time the queue time stands in for it, and without either the result is the
// null time.
TEST(TaskTimesTest, ImmediateTaskUsesQueueTime) {
  PendingTask queued(FROM_HERE, BindOnce(&Nothing), T(42));
  EXPECT_EQ(queued.GetDesiredExecutionTime(), T(42));
  PendingTask unqueued(FROM_HERE, BindOnce(&Nothing));
  EXPECT_EQ(unqueued.GetDesiredExecutionTime(), TickTime());
  EXPECT_TRUE(WakeUp{}.is_immediate());
}

// Subtracting an infinite leeway from an infinite time has no meaningful result, so the process
// stops. The table above has the neighbouring case, where an infinite time minus a finite leeway
// stays infinite.
TEST(TaskTimesDeathTest, InfinityMinusTheSameInfinityStops) {
  PendingTask task(FROM_HERE, BindOnce(&Nothing), TickTime(), TickTime::Max(), TimeSpan::Max(),
                   DelayPolicy::kFlexiblePreferEarly);
  EXPECT_DEATH((void)task.earliest_delayed_run_time(), "");
}

TEST(PendingTaskTest, ConstructorZeroesAnnotationsAndMoveTransfersOnlyTheClosure) {
  // The table's address serves only as a recognisable non-null pointer, here and in the backtrace
  // below.
  const SourceLocation from = SourceLocation::CreateForTesting("F", "f.cc", 7, &kTimesCases);
  PendingTask task(from, BindOnce(&Nothing), T(1), T(2), Us(3), DelayPolicy::kPrecise);
  EXPECT_EQ(task.task_backtrace[0], nullptr);
  EXPECT_EQ(task.task_backtrace[3], nullptr);
  EXPECT_EQ(task.ipc_hash, 0u);
  EXPECT_EQ(task.ipc_interface_name, nullptr);
  EXPECT_EQ(task.sequence_num, 0);
  EXPECT_FALSE(task.task_backtrace_overflow);

  task.task_backtrace[2] = &kTimesCases;
  task.sequence_num = 9;
  PendingTask moved(std::move(task));
  EXPECT_TRUE(moved.task);
  // Only the closure is emptied by the move. The plain fields are copied, so the source still
  // reports its origin and sequence number, as the next lines check.
  EXPECT_FALSE(task.task);  // NOLINT: checking the moved-from state
  EXPECT_EQ(task.posted_from, from);
  EXPECT_EQ(task.sequence_num, 9);
  EXPECT_EQ(moved.posted_from, from);
  EXPECT_EQ(moved.task_backtrace[2], &kTimesCases);
  EXPECT_EQ(moved.delay_policy, DelayPolicy::kPrecise);
  EXPECT_EQ(moved.leeway, Us(3));
}

// Task orders in ascending order: each row is smaller than the next.
TEST(TaskOrderTest, LexicographicWithPlainSignedSequenceNumbers) {
  // The enqueue order decides first, then the run time, then the sequence number. Order 3 with
  // time -50 therefore comes after order 2 with time 10. The last row, with all bits set, shows
  // that enqueue orders compare as unsigned.
  const TaskOrder ascending[] = {
      TaskOrder(EnqueueOrder::FromIntForTesting(2), T(0), 5),
      TaskOrder(EnqueueOrder::FromIntForTesting(2), T(10), std::numeric_limits<int32_t>::min()),
      TaskOrder(EnqueueOrder::FromIntForTesting(2), T(10), -7),
      TaskOrder(EnqueueOrder::FromIntForTesting(2), T(10), 0),
      TaskOrder(EnqueueOrder::FromIntForTesting(2), T(10), std::numeric_limits<int32_t>::max()),
      TaskOrder(EnqueueOrder::FromIntForTesting(3), T(-50), 0),
      TaskOrder(EnqueueOrder::FromIntForTesting(~uint64_t{0}), T(0), 0),
  };

  // Comparing neighbours is enough to cover the three sort keys. Each row is also compared with
  // itself, where >= must hold and < must not.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ascending[i] < ascending[i + 1]);
    EXPECT_TRUE(ascending[i + 1] > ascending[i]);
    EXPECT_TRUE(ascending[i + 1] >= ascending[i]);
    EXPECT_FALSE(ascending[i] >= ascending[i + 1]);
    EXPECT_TRUE(ascending[i] >= ascending[i]);
    EXPECT_FALSE(ascending[i] < ascending[i]);
  }
  // Sequence numbers do not wrap: the largest is greater than the smallest.
  EXPECT_TRUE(
      TaskOrder(EnqueueOrder::FromIntForTesting(2), T(0), std::numeric_limits<int32_t>::min()) <
      TaskOrder(EnqueueOrder::FromIntForTesting(2), T(0), std::numeric_limits<int32_t>::max()));
}

TEST(FenceTest, BlockingFenceBlocksEveryRealTask) {
  // The blocking fence has order 1 and generated orders start at 2, so every real task is behind
  // it. Only the null order 0 sorts in front.
  const Fence blocking = Fence::BlockingFence();
  EXPECT_EQ(blocking.task_order(), TaskOrder(EnqueueOrder::blocking_fence(), TickTime(), 0));
  EXPECT_TRUE(blocking.Blocks(TaskOrder(EnqueueOrder::FromIntForTesting(2), T(0), 0)));
  EXPECT_FALSE(blocking.Blocks(TaskOrder(EnqueueOrder::none(), T(0), 0)));

  const Fence fence = Fence::CreateWithEnqueueOrder(EnqueueOrder::FromIntForTesting(10));
  // The smaller enqueue order alone puts this task in front of the fence; its late run time and
  // high sequence number are never reached in the comparison.
  EXPECT_FALSE(fence.Blocks(TaskOrder(EnqueueOrder::FromIntForTesting(9), T(999), 99)));
  // An equal order is already blocked, so a fence made from a task's own order holds back that
  // task too.
  EXPECT_TRUE(fence.Blocks(TaskOrder(EnqueueOrder::FromIntForTesting(10), T(0), 0)));
  // Delayed tasks moved with the fence's own enqueue order are behind it.
  EXPECT_TRUE(fence.Blocks(TaskOrder(EnqueueOrder::FromIntForTesting(10), T(1), -5)));
}

// Orders 0 and 1 are taken by the null order and the blocking fence. A generator starting lower
// would hand out orders that compare equal to one of them.
TEST(EnqueueOrderGeneratorTest, StartsAtTwoAndCountsUp) {
  EnqueueOrderGenerator generator;
  EXPECT_EQ(generator.GenerateNext().value(), 2u);
  EXPECT_EQ(generator.GenerateNext().value(), 3u);
  EXPECT_TRUE(EnqueueOrder::none().is_null());
  EXPECT_EQ(EnqueueOrder::blocking_fence().value(), 1u);
}

TEST(TaskTest, BuiltFromEitherPostedForm) {
  // A posted task holds either a delay (variant index 0) or an absolute run time (index 1), and
  // the type of the argument selects the constructor.
  PostedTask delay_form(nullptr, BindOnce(&Nothing), FROM_HERE, Us(500), /*nestable=*/false, 7);
  EXPECT_EQ(delay_form.delay_policy, DelayPolicy::kFlexibleNoSooner);
  EXPECT_EQ(delay_form.delay_or_delayed_run_time.index(), 0u);
  EXPECT_TRUE(delay_form.is_delayed());
  Task from_delay(std::move(delay_form), EnqueueOrder::FromIntForTesting((uint64_t{5} << 32) | 9),
                  EnqueueOrder::FromIntForTesting(11), T(77), WakeUpResolution::kHigh, Us(16));
  EXPECT_FALSE(delay_form.callback);  // NOLINT: consumed
  EXPECT_TRUE(from_delay.task);
  // The Task constructor does not turn a delay into a run time, so the field stays null.
  EXPECT_EQ(from_delay.delayed_run_time, TickTime());
  // Only the low 32 bits of the sequence order are kept: (5 << 32) | 9 becomes 9. Below,
  // 0xFFFFFFFF becomes -1 when read as signed.
  EXPECT_EQ(from_delay.sequence_num, 9);
  EXPECT_EQ(from_delay.enqueue_order.value(), 11u);
  EXPECT_EQ(from_delay.queue_time, T(77));
  EXPECT_EQ(from_delay.leeway, Us(16));
  EXPECT_TRUE(from_delay.is_high_res);
  EXPECT_FALSE(from_delay.nestable);
  EXPECT_EQ(from_delay.task_type, 7);
  // Immediate: the run time in the order is 0 whatever the leeway.
  EXPECT_EQ(from_delay.task_order(), TaskOrder(EnqueueOrder::FromIntForTesting(11), T(0), 9));

  PostedTask run_time_form(nullptr, BindOnce(&Nothing), FROM_HERE, T(100),
                           DelayPolicy::kFlexibleNoSooner);
  EXPECT_EQ(run_time_form.delay_or_delayed_run_time.index(), 1u);
  Task from_run_time(std::move(run_time_form), EnqueueOrder::FromIntForTesting(0xFFFFFFFFu),
                     EnqueueOrder(), TickTime(), WakeUpResolution::kLow, Us(8));
  EXPECT_EQ(from_run_time.sequence_num, -1);
  EXPECT_EQ(from_run_time.delayed_run_time, T(100));
  EXPECT_FALSE(from_run_time.is_high_res);
  // The order uses the latest run time, not the requested one: 100 plus the leeway of 8 gives 108.
  // The enqueue order is still null, as for a delayed task that has not been moved yet.
  EXPECT_EQ(from_run_time.task_order(), TaskOrder(EnqueueOrder(), T(108), -1));

  // A null run time means immediate, even though the run-time form was used.
  PostedTask immediate(nullptr, BindOnce(&Nothing), FROM_HERE, TickTime(), DelayPolicy::kPrecise);
  EXPECT_FALSE(immediate.is_delayed());
}

class CancelableTaskTest : public testing::Test {
 protected:
  // The task receives only a weak pointer to the delegate, and the test keeps ownership. Passing
  // null gives a task that never had a handle, which differs from one whose delegate has died.
  Task MakeTask(OnceClosure closure, WeakPointer<DelayedTaskHandleDelegate> delegate) {
    PostedTask posted(nullptr, std::move(closure), FROM_HERE, T(100), DelayPolicy::kPrecise,
                      /*nestable=*/true, 0, std::move(delegate));
    return Task(std::move(posted), EnqueueOrder::FromIntForTesting(2));
  }
};

TEST_F(CancelableTaskTest, DroppedHandleCancelsAnIntactClosure) {
  auto delegate = std::make_unique<DelayedTaskHandleDelegate>(nullptr);
  Task task = MakeTask(BindOnce(&Nothing), delegate->GetWeakPtr());
  EXPECT_TRUE(delegate->IsValid());
  EXPECT_FALSE(task.IsCanceled());

  // Destroying the delegate invalidates the weak pointer in the task. That alone counts as
  // cancelled, although the closure is still present and could run.
  delegate.reset();
  EXPECT_TRUE(task.task);
  EXPECT_TRUE(task.IsCanceled());
  EXPECT_FALSE(task.WillRunTask());
}

TEST_F(CancelableTaskTest, WillRunTaskEndsTheHandlesValidity) {
  DelayedTaskHandle handle(std::make_unique<DelayedTaskHandleDelegate>(nullptr));
  // The handle on the next line takes ownership. The raw pointer is kept only to obtain the weak
  // pointer for the task.
  auto* delegate = new DelayedTaskHandleDelegate(nullptr);
  DelayedTaskHandle own{std::unique_ptr<DelayedTaskHandle::Delegate>(delegate)};
  Task task = MakeTask(BindOnce(&Nothing), delegate->GetWeakPtr());
  EXPECT_TRUE(own.IsValid());
  // Starting the task ends the handle's validity, so a cancel from inside the running closure
  // finds nothing left to cancel.
  EXPECT_TRUE(task.WillRunTask());
  EXPECT_FALSE(own.IsValid());
  // Cancelling after the start does nothing (and touches no queue).
  own.CancelTask();
  EXPECT_FALSE(own.IsValid());
  // The unrelated handle had no task: never valid.
  EXPECT_FALSE(handle.IsValid());
  EXPECT_FALSE(DelayedTaskHandle().IsValid());
}

TEST_F(CancelableTaskTest, CancelledHandleOfATaskOutsideAnyHeap) {
  auto* delegate = new DelayedTaskHandleDelegate(nullptr);
  DelayedTaskHandle handle{std::unique_ptr<DelayedTaskHandle::Delegate>(delegate)};
  Task task = MakeTask(BindOnce(&Nothing), delegate->GetWeakPtr());
  // The task was never placed in a heap, so the delegate has no position to remove and its null
  // queue is not needed. Cancelling only has to invalidate the weak pointer.
  handle.CancelTask();
  EXPECT_FALSE(handle.IsValid());
  EXPECT_TRUE(task.IsCanceled());
  handle.CancelTask();  // a second cancel does nothing
  EXPECT_TRUE(task.IsCanceled());
}

TEST_F(CancelableTaskTest, CancelledClosureWithoutDelegate) {
  struct Target {
    void Run() {}
    WeakPointerFactory<Target> factory{this};
  };
  auto target = std::make_unique<Target>();
  // The closure is bound to a weak receiver, so destroying the target cancels it without any
  // delegate being involved.
  Task task = MakeTask(BindOnce(&Target::Run, target->factory.GetWeakPointer()), nullptr);
  EXPECT_FALSE(task.IsCanceled());
  target.reset();
  EXPECT_TRUE(task.IsCanceled());
  // No delegate: WillRunTask leaves the decision to IsCanceled.
  EXPECT_TRUE(task.WillRunTask());
}

TEST_F(CancelableTaskTest, HeapHandleReachesOnlyALiveDelegate) {
  auto delegate = std::make_unique<DelayedTaskHandleDelegate>(nullptr);
  Task task = MakeTask(BindOnce(&Nothing), delegate->GetWeakPtr());
  // The task forwards the position to its delegate and reads it back from there, which lets the
  // handle find the task in the heap. Once the delegate is gone, or if there never was one, the
  // position is lost and reads as -1.
  task.SetHeapHandle(HeapHandle(4));
  EXPECT_EQ(delegate->GetHeapHandle(), HeapHandle(4));
  EXPECT_EQ(task.GetHeapHandle(), HeapHandle(4));
  task.ClearHeapHandle();
  EXPECT_FALSE(delegate->GetHeapHandle().IsValid());

  task.SetHeapHandle(HeapHandle(6));
  delegate.reset();
  EXPECT_FALSE(task.GetHeapHandle().IsValid());
  task.SetHeapHandle(HeapHandle(1));  // nothing to tell
  EXPECT_EQ(task.GetHeapHandle().index(), -1);

  Task plain = MakeTask(BindOnce(&Nothing), nullptr);
  plain.SetHeapHandle(HeapHandle(3));
  EXPECT_FALSE(plain.GetHeapHandle().IsValid());
}

TEST_F(CancelableTaskTest, IsCanceledWithoutClosureStops) {
  Task task = MakeTask(BindOnce(&Nothing), nullptr);
  // An empty closure in a queued task breaks an invariant, so asking whether it is cancelled ends
  // the process rather than returning an answer.
  task.task.Reset();
  EXPECT_DEATH((void)task.IsCanceled(), "a queued task has no closure");
}

TEST(SelectedTaskTest, CopyAddsALoggerReference) {
  int calls = 0;
  TaskExecutionTraceLogger logger =
      BindRepeating([](int* calls, trace_event::EventContext*, const Task&) { ++*calls; }, &calls);
  PostedTask posted(nullptr, BindOnce(&Nothing), FROM_HERE);
  Task task(std::move(posted), EnqueueOrder::FromIntForTesting(2));
  auto selected = std::make_unique<SelectedTask>(task, logger, 3, 1);
  // Drops the test's own reference. When the first SelectedTask goes as well, the copy holds the
  // only one left, so the call below works only if copying took a reference.
  logger.Reset();
  SelectedTask copy(*selected);
  selected.reset();
  copy.task_execution_trace_logger.Run(nullptr, copy.task);
  EXPECT_EQ(calls, 1);
  // A SelectedTask refers to the task rather than copying it, so the task has to outlive both the
  // original and the copy.
  EXPECT_EQ(&copy.task, &task);
  EXPECT_EQ(copy.priority, 3);
  EXPECT_EQ(copy.task_queue_name, 1);
}

}  // namespace
}  // namespace base::sequence_manager
