// FakeSequenceManager: a sequence manager reduced to the services a task
// queue needs (SequenceManagerServices), for the task queue's tests.
//
//   FakeSequenceManager manager;                 // bound to this thread
//   TaskQueue::Handle queue = manager.CreateTaskQueue();
//   queue->task_runner()->PostTask(FROM_HERE, std::move(task));
//   manager.RunUntilIdle();                      // runs it here
//
// It owns the real parts a queue talks to: the enqueue-order generator, the
// work tracker, the reload flag set, the selector and both wake-up queues.
// Its clock is driven by hand and may be read from any thread. It counts
// the calls that posting threads make (ScheduleWork, WillQueueTask, the
// reload requests) with atomics, and RunOneTask / RunUntilIdle do a
// manager's selection step: reload, move due delayed tasks, select, run.
//
// Threading: the counters, the clock and every "any thread" service of the
// interface may be used from any thread; the rest belongs to the bound
// thread. Queues created here must be released (their handles dropped)
// before the fake is destroyed, or are unregistered by its destructor.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_SEQUENCE_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/synchronization/lock.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/sequence_manager_hooks.h"
#include "base/task/sequence_manager/sequence_manager_services.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::sequence_manager {
class TaskQueueImpl;
}  // namespace base::sequence_manager

namespace base::sequence_manager::test {

// A hand-driven clock that any thread may read.
class AtomicTickClock : public TickSource {
 public:
  explicit AtomicTickClock(TickTime now) : now_(now.ToMicroseconds()) {}
  TickTime NowTicks() const override {
    return TickTime::FromMicroseconds(now_.load(std::memory_order_seq_cst));
  }
  void set_now(TickTime now) { now_.store(now.ToMicroseconds(), std::memory_order_seq_cst); }
  void Advance(TimeSpan span) { set_now(NowTicks() + span); }

 private:
  std::atomic<int64_t> now_;
};

class FakeSequenceManager final : public SequenceManagerServices, public SequenceManagerHooks {
 public:
  struct Options {
    // Bound to the constructing thread; else unbound until BindToCurrentThread.
    bool bound = true;
    size_t priority_count = 4;
    TaskQueuePriority default_priority = 2;
    bool add_queue_time_to_tasks = false;
    // Given to every delayed task by MaybeAddLeewayToTask.
    TimeSpan leeway;
    TickTime start = TickTime::FromMicroseconds(1000000);
  };

  FakeSequenceManager();
  explicit FakeSequenceManager(const Options& options);
  FakeSequenceManager(const FakeSequenceManager&) = delete;
  FakeSequenceManager& operator=(const FakeSequenceManager&) = delete;
  ~FakeSequenceManager() override;

  // Binds the thread record (for a fake made unbound).
  void BindToCurrentThread();

  // A queue with `spec` (the default spec names the default kind),
  // registered at the default priority.
  TaskQueue::Handle CreateTaskQueue(const TaskQueue::Spec& spec = TaskQueue::Spec(kDefaultQueueName));
  // The implementation behind a handle made here.
  static TaskQueueImpl* Impl(const TaskQueue::Handle& handle);

  // A selection step: reloads the flagged queues, moves due delayed tasks,
  // drops cancelled front tasks and runs the next task; false when none is
  // runnable.
  bool RunOneTask();
  // Runs tasks until none is runnable; returns how many ran.
  int RunUntilIdle();
  // Runs the reload callbacks of the flagged queues.
  void ReloadEmptyWorkQueues();
  // Moves the due delayed tasks of every queue (one enqueue order).
  void MoveReadyDelayedTasksToWorkQueues();
  // The work queue the selector would serve next, or null.
  WorkQueue* SelectWorkQueueToService();

  // Called on every ScheduleWork, on the calling thread.
  void set_on_schedule_work(RepeatingClosure callback) { on_schedule_work_ = std::move(callback); }
  void set_default_task_runner(RefPtr<SingleThreadTaskRunner> runner) {
    default_task_runner_ = std::move(runner);
  }

  AtomicTickClock& clock() { return clock_; }
  WorkTracker& work_tracker() { return work_tracker_; }
  TaskQueueSelector& selector() { return selector_; }
  DefaultWakeUpQueue& wake_up_queue() { return wake_up_queue_; }

  int schedule_work_calls() const { return schedule_work_calls_.load(); }
  int will_queue_task_calls() const { return will_queue_task_calls_.load(); }
  int reload_requests() const { return reload_requests_.load(); }
  int sync_work_requests() const { return sync_work_requests_.load(); }
  int unregistered_queues() const { return static_cast<int>(queues_to_delete_.size()); }
  // The manager-wide next wake-ups the default wake-up queue reported.
  const std::vector<std::optional<WakeUp>>& next_wake_ups() const { return next_wake_ups_; }

  // SequenceManagerServices and SequenceManagerHooks:
  const RefPtr<AssociatedThreadId>& associated_thread() const override {
    return associated_thread_;
  }
  const TickSource* GetTickClock() const override { return &clock_; }
  TickTime NowTicks() const override { return clock_.NowTicks(); }
  EnqueueOrder GetNextSequenceNumber() override { return enqueue_order_generator_.GenerateNext(); }
  bool GetAddQueueTimeToTasks() const override { return add_queue_time_to_tasks_; }
  void WillQueueTask(Task* task) override;
  void ScheduleWork() override;
  void MaybeAddLeewayToTask(Task& task) const override;
  void WillRequestReloadImmediateWorkQueue() override;
  SyncWorkAuthorization TryAcquireSyncWorkAuthorization() override;
  AtomicFlagSet::AtomicFlag GetFlagToRequestReloadForEmptyQueue(TaskQueueImpl* queue) override;
  void SetQueuePriorityInSelector(TaskQueueImpl* queue, TaskQueuePriority priority) override;
  TaskQueuePriority GetDefaultPriority() const override { return default_priority_; }
  RefPtr<SingleThreadTaskRunner> GetTaskRunner() const override { return default_task_runner_; }
  WeakPointer<SequenceManagerServices> GetWeakPtr() override;
  void UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> queue) override;
  void SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up) override;

 private:
  const RefPtr<AssociatedThreadId> associated_thread_;
  AtomicTickClock clock_;
  EnqueueOrderGenerator enqueue_order_generator_;
  const TaskQueuePriority default_priority_;
  const bool add_queue_time_to_tasks_;
  const TimeSpan leeway_;
  WorkTracker work_tracker_;
  AtomicFlagSet empty_queues_to_reload_;
  TaskQueueSelector selector_;
  DefaultWakeUpQueue wake_up_queue_;
  NonWakingWakeUpQueue non_waking_wake_up_queue_;
  RefPtr<SingleThreadTaskRunner> default_task_runner_;
  RepeatingClosure on_schedule_work_;

  std::atomic<int> schedule_work_calls_{0};
  std::atomic<int> will_queue_task_calls_{0};
  std::atomic<int> reload_requests_{0};
  std::atomic<int> sync_work_requests_{0};
  std::vector<std::optional<WakeUp>> next_wake_ups_;

  std::set<TaskQueueImpl*> active_queues_;
  std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete_;

  WeakPointerFactory<FakeSequenceManager> weak_factory_{this};
};

}  // namespace base::sequence_manager::test

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_SEQUENCE_MANAGER_H_
