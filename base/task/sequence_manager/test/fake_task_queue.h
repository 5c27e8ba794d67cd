// Test stand-ins for the parts of the scheduler around the work queues, the
// selector, the delayed incoming queue and the wake-up queues:
//
// - FakeTaskQueue: a task queue reduced to the hooks those parts call. It
//   owns real immediate and delayed work queues and a real delayed incoming
//   queue, hands over an incoming deque that tests fill directly, moves due
//   delayed tasks and publishes its wake-up the way a task queue does, and
//   counts every hook call.
// - TestTickSource: a clock driven by hand that counts its readings.
// - RecordingSequenceManager: records the next wake-ups a default wake-up
//   queue reports.
// - RecordingTaskRunner: a single-thread runner that only collects posted
//   closures, for its owner thread to run.
// - MakeTestTask: tasks with a chosen order, run time and policy.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_TASK_QUEUE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/synchronization/lock.h"
#include "base/task/delay_policy.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/delayed_incoming_queue.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/sequence_manager_hooks.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/task_queue_hooks.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager::test {

// A microsecond count as a TickTime.
inline TickTime T(int64_t microseconds) { return TickTime::FromMicroseconds(microseconds); }

struct TestTaskOptions {
  // Used as both the sequence order (sequence_num is its low 32 bits) and,
  // for immediate tasks, the enqueue order.
  uint64_t sequence_order = 2;
  // Overrides the enqueue order (delayed tasks have none until they are
  // moved to a work queue).
  std::optional<uint64_t> enqueue_order;
  TickTime delayed_run_time;
  TimeSpan leeway;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  bool high_res = false;
  WeakPointer<DelayedTaskHandleDelegate> delegate;
};

// An immediate task when delayed_run_time is 0, else a delayed one; the
// closure is `closure`, or one that does nothing.
Task MakeTestTask(const TestTaskOptions& options, OnceClosure closure = OnceClosure());

class TestTickSource : public TickSource {
 public:
  explicit TestTickSource(TickTime now = TickTime()) : now_(now) {}
  TickTime NowTicks() const override {
    ++reads_;
    return now_;
  }
  void set_now(TickTime now) { now_ = now; }
  int reads() const { return reads_; }

 private:
  TickTime now_;
  mutable int reads_ = 0;
};

// A sequence manager reduced to what a default wake-up queue calls: it
// records every report of the next wake-up.
class RecordingSequenceManager : public SequenceManagerHooks {
 public:
  const TickSource* GetTickClock() const override { return &clock; }
  void SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up) override {
    if (!lazy_now) every_report_had_a_lazy_now = false;
    wake_ups.push_back(wake_up);
  }

  TestTickSource clock;
  std::vector<std::optional<WakeUp>> wake_ups;
  bool every_report_had_a_lazy_now = true;
};

class RecordingTaskRunner : public SingleThreadTaskRunner {
 public:
  RecordingTaskRunner() = default;

  bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                       TimeSpan delay) override;
  bool PostNonNestableDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                  TimeSpan delay) override;
  DelayedTaskHandle PostCancelableDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                              TimeSpan delay) override;
  DelayedTaskHandle PostCancelableDelayedTaskAt(const SourceLocation& from_here,
                                                OnceClosure task, TickTime delayed_run_time,
                                                DelayPolicy delay_policy) override;
  bool PostDelayedTaskAt(const SourceLocation& from_here, OnceClosure task,
                         TickTime delayed_run_time, DelayPolicy delay_policy) override;
  bool RunOrPostTask(const SourceLocation& from_here, OnceClosure task) override;
  bool RunsTasksInCurrentSequence() const override;
  bool DeleteOrReleaseSoon(const SourceLocation& from_here, void (*deleter)(const void*),
                           const void* object) override;
  bool BelongsToCurrentThread() const override;

  // Runs, on the calling thread, every closure posted so far; returns how
  // many ran.
  int RunPendingTasks();
  int posted_count();

 private:
  ~RecordingTaskRunner() override = default;

  Lock lock_;
  std::vector<OnceClosure> pending_;
  int posted_count_ = 0;
};

class FakeTaskQueue : public TaskQueueHooks {
 public:
  // `wake_up_queue` may be null (no wake-ups are published); `clock` reads
  // the time for the cancellations' wake-up updates.
  explicit FakeTaskQueue(WakeUpQueue* wake_up_queue = nullptr,
                         const TickSource* clock = nullptr,
                         RefPtr<AssociatedThreadId> associated_thread =
                             AssociatedThreadId::CreateBound(),
                         RefPtr<SingleThreadTaskRunner> task_runner = nullptr);
  FakeTaskQueue(const FakeTaskQueue&) = delete;
  FakeTaskQueue& operator=(const FakeTaskQueue&) = delete;
  ~FakeTaskQueue() override;

  // TaskQueueHooks:
  const RefPtr<AssociatedThreadId>& associated_thread() const override {
    return associated_thread_;
  }
  RefPtr<SingleThreadTaskRunner> task_runner() const override { return task_runner_; }
  void TakeImmediateIncomingQueueTasks(TaskDeque* queue) override;
  void TraceQueueSize() override { ++trace_queue_size_calls; }
  ValueDict TaskAsValue(const Task& task, TickTime now) const override;
  bool IsQueueEnabled() const override { return enabled; }
  WorkQueue* immediate_work_queue() const override { return immediate_work_queue_.get(); }
  WorkQueue* delayed_work_queue() const override { return delayed_work_queue_.get(); }
  void OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order) override;
  void UpdateWakeUp(LazyNow* lazy_now) override;
  bool RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) override;
  HeapHandle wake_up_queue_position() const override { return wake_up_queue_position_; }
  void set_wake_up_queue_position(HeapHandle position) override {
    wake_up_queue_position_ = position;
  }
  void RemoveCancelableTask(HeapHandle position) override;

  // The immediate incoming queue, filled by tests.
  TaskDeque& incoming() { return incoming_; }
  DelayedIncomingQueue& delayed_incoming() { return delayed_incoming_; }
  // Pushes a delayed task and republishes the wake-up, as a post on the
  // bound thread does.
  void PushDelayedTask(Task task, LazyNow* lazy_now);
  // The wake-up last handed to the wake-up queue.
  const std::optional<WakeUp>& scheduled_wake_up() const { return scheduled_wake_up_; }

  bool enabled = true;
  int take_incoming_calls = 0;
  int trace_queue_size_calls = 0;
  int on_wake_up_calls = 0;
  int update_wake_up_calls = 0;
  int remove_cancelable_calls = 0;
  // RemoveCancelableTask calls made off the bound thread.
  int remove_cancelable_off_thread_calls = 0;
  // The enqueue orders OnWakeUp was given.
  std::vector<uint64_t> wake_up_enqueue_orders;

 private:
  std::optional<WakeUp> GetNextDesiredWakeUp() const;

  GuardedPtr<WakeUpQueue> wake_up_queue_;
  GuardedPtr<const TickSource> clock_;
  RefPtr<AssociatedThreadId> associated_thread_;
  RefPtr<SingleThreadTaskRunner> task_runner_;
  std::unique_ptr<WorkQueue> immediate_work_queue_;
  std::unique_ptr<WorkQueue> delayed_work_queue_;
  TaskDeque incoming_;
  DelayedIncomingQueue delayed_incoming_;
  HeapHandle wake_up_queue_position_;
  std::optional<WakeUp> scheduled_wake_up_;
};

}  // namespace base::sequence_manager::test

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_TASK_QUEUE_H_
