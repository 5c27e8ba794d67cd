// TaskQueueImpl: one queue of tasks of a sequence manager, and therefore of
// one thread, the queue's bound thread. Any thread posts to it through its
// runners (TaskQueueTaskRunner); only the bound thread takes tasks out.
//
//   auto queue = std::make_unique<TaskQueueImpl>(manager, wake_up_queue, spec);
//   queue->task_runner()->PostTask(FROM_HERE, std::move(task));  // any thread
//   ... bound thread, for the manager:
//   queue->ReloadEmptyImmediateWorkQueue();      // the reload flag's callback
//   queue->MoveReadyDelayedTasksToWorkQueue(&lazy_now, enqueue_order);
//   ...
//   queue->UnregisterTaskQueue();                // waits for posts in flight
//
// Containers. An immediate post appends to the incoming queue under the
// queue's lock. When that queue was empty and the bound thread's immediate
// work queue is empty too, the post raises the queue's reload flag and,
// after the lock is released, wakes the thread; a post to a non-empty
// incoming queue does neither, so posts to a busy queue cost one lock and
// one append. The bound thread takes the whole incoming queue at once into
// its empty immediate work queue (the reload-flag protocol guarantees it is
// empty, and a check holds it to that: taking into a non-empty one would
// reorder tasks). Delayed tasks wait in the delayed incoming queue (a heap)
// until due, then move into the delayed work queue; a delayed post from
// another thread travels to the bound thread as an immediate, non-nestable
// carrier task first and touches no bound-thread state. The queue
// publishes the wake-up its earliest delayed task needs to its wake-up
// queue.
//
// Fences hold back the tasks posted after a point; priorities place the
// work queues in the selector; observers and handlers run around each task;
// AsValue describes the queue for snapshots.
//
// Unregistration: every post runs as an operation of the queue's
// GuardedTaskPoster; UnregisterTaskQueue shuts the poster down and waits for
// the operations in flight, so afterwards no post reaches the queue and
// every later one is refused. It then empties the queue, destroying the
// tasks only once every field is cleared (destroying a task may post, or
// free the queue's owner).
//
// Threading: PostTask, IsUnregistered, RemoveOnTaskPostedHandler and the
// runners work from any thread; the lock guards AnyThreadState. Everything
// else is bound-thread only and touches MainThreadState without the lock;
// while another thread runs a task of the sequence synchronously the bound
// thread must not touch it (checked). The lock is taken inside no other
// lock of the queue, and nothing run under it (annotation, work-tracker
// signal, reload flag, on-task-posted handlers) may take it again.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/observer_list.h"
#include "base/synchronization/lock.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/lazy_now.h"
#include "base/task/operations_controller.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/delayed_incoming_queue.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/fence.h"
#include "base/task/sequence_manager/heap_handle.h"
#include "base/task/sequence_manager/posted_task.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_hooks.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/thread_annotations.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"
#include "base/values.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace base::sequence_manager {

class AssociatedThreadId;
class SequenceManagerServices;
class TaskQueueImpl;
class TaskQueueTaskRunner;
class TaskTiming;
class WakeUpQueue;

// A non-nestable task the sequence manager set aside while a nested loop
// ran, with where it came from, to be handed back to its queue.
struct DeferredNonNestableTask {
  Task task;
  GuardedPtr<TaskQueueImpl> task_queue;
  WorkQueue::QueueType work_queue_type;
};

// Admits the posts of a queue's runners: every post is an operation of its
// controller, and the queue's unregistration waits for the operations in
// flight. Shared by the queue and its runners; any thread.
class GuardedTaskPoster : public RefCountedThreadSafe<GuardedTaskPoster> {
 public:
  // The controller starts refusing; StartAcceptingOperations opens it.
  explicit GuardedTaskPoster(TaskQueueImpl* outer);
  GuardedTaskPoster(const GuardedTaskPoster&) = delete;
  GuardedTaskPoster& operator=(const GuardedTaskPoster&) = delete;

  // False, destroying the request on the calling thread, once refused.
  bool PostTask(PostedTask task);
  // An empty handle once refused.
  DelayedTaskHandle PostCancelableTask(PostedTask task);
  // Runs the task at once on the calling thread when the manager grants a
  // synchronous run and the queue is enabled; else posts it.
  bool RunOrPostTask(PostedTask task);

  void StartAcceptingOperations();
  // Refuses every later post and returns once none is in flight; the
  // queue is then forgotten.
  void ShutdownAndWaitForZeroOperations();

  const OperationsController& operations_controller_for_testing() const {
    return operations_controller_;
  }

 private:
  friend class RefCountedThreadSafe<GuardedTaskPoster>;
  friend struct DefaultRefCountedTraits<GuardedTaskPoster>;

  ~GuardedTaskPoster();

  OperationsController operations_controller_;
  // Read only inside an admitted operation; cleared once none can run.
  GuardedPtr<TaskQueueImpl> outer_;
};

class TaskQueueImpl final : public TaskQueue, public TaskQueueHooks {
 public:
  // The maximum delay of a kPrecise delayed task; longer ones are made
  // kFlexibleNoSooner.
  static constexpr TimeSpan kMaxPreciseDelay = TimeSpan::FromMicroseconds(36000);

  // `sequence_manager` null: a queue that is bound to the constructing
  // thread and never accepts posts. `wake_up_queue` receives the queue's
  // wake-ups (may be null only without a sequence manager).
  TaskQueueImpl(SequenceManagerServices* sequence_manager, WakeUpQueue* wake_up_queue,
                const TaskQueue::Spec& spec);
  TaskQueueImpl(const TaskQueueImpl&) = delete;
  TaskQueueImpl& operator=(const TaskQueueImpl&) = delete;
  ~TaskQueueImpl() override;

  // TaskQueue:
  std::unique_ptr<QueueEnabledVoter> CreateQueueEnabledVoter() override;
  bool IsQueueEnabled() const override;
  bool IsEmpty() const override;
  uint64_t GetNumberOfPendingTasks() const override;
  bool HasTaskToRunImmediatelyOrReadyDelayedTask() const override;
  std::optional<WakeUp> GetNextDesiredWakeUp() override;
  const char* GetName() const override;
  void SetQueuePriority(TaskQueuePriority priority) override;
  TaskQueuePriority GetQueuePriority() const override;
  void AddTaskObserver(TaskObserver* task_observer) override;
  void RemoveTaskObserver(TaskObserver* task_observer) override;
  void InsertFence(InsertFencePosition position) override;
  void InsertFenceAt(TickTime time) override;
  void RemoveFence() override;
  bool HasActiveFence() override;
  bool BlockedByFence() const override;
  void SetThrottler(Throttler* throttler) override;
  void ResetThrottler() override;
  void UpdateWakeUp(LazyNow* lazy_now) override;
  void SetShouldReportPostedTasksWhenDisabled(bool should_report) override;
  RefPtr<SingleThreadTaskRunner> CreateTaskRunner(TaskType task_type) override;
  RefPtr<SingleThreadTaskRunner> task_runner() const override;
  void SetOnTaskStartedHandler(OnTaskStartedHandler handler) override;
  void SetOnTaskCompletedHandler(OnTaskCompletedHandler handler) override;
  [[nodiscard]] std::unique_ptr<OnTaskPostedHandle> AddOnTaskPostedHandler(
      OnTaskPostedHandler handler) override;
  void SetTaskExecutionTraceLogger(TaskExecutionTraceLogger logger) override;

  // TaskQueueHooks (IsQueueEnabled, task_runner and UpdateWakeUp above):
  const RefPtr<AssociatedThreadId>& associated_thread() const override {
    return associated_thread_;
  }
  void TakeImmediateIncomingQueueTasks(TaskDeque* queue) override;
  void TraceQueueSize() override;
  ValueDict TaskAsValue(const Task& task, TickTime now) const override;
  WorkQueue* immediate_work_queue() const override;
  WorkQueue* delayed_work_queue() const override;
  void OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order) override;
  bool RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) override;
  HeapHandle wake_up_queue_position() const override;
  void set_wake_up_queue_position(HeapHandle position) override;
  void RemoveCancelableTask(HeapHandle position) override;

  // Posting, from any thread (the runners, through the poster).
  void PostTask(PostedTask task);

  // The bound thread's work, for the sequence manager.
  // The reload flag's callback: takes the incoming queue into the empty
  // immediate work queue.
  void ReloadEmptyImmediateWorkQueue();
  // Moves the due delayed tasks, all with `enqueue_order`, into the
  // delayed work queue, dropping cancelled ones.
  void MoveReadyDelayedTasksToWorkQueue(LazyNow* lazy_now, EnqueueOrder enqueue_order);
  // Publishes `wake_up` unless it is the one published last.
  void SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up);
  // Puts back, at the front of its work queue, a non-nestable task that
  // was set aside while a nested loop ran; drops it once unregistered.
  void RequeueDeferredNonNestableTask(DeferredNonNestableTask task);
  // Sweeps cancelled delayed tasks and gives memory back.
  void ReclaimMemory(TickTime now);
  // See the header comment. Bound thread; blocks until the posts in flight
  // on other threads have ended.
  void UnregisterTaskQueue();
  // Any thread.
  bool IsUnregistered() const;
  QueueName GetQueueName() const { return name_; }
  WeakPointer<SequenceManagerServices> GetSequenceManagerWeakPtr();
  // The binding lives in the shared thread record: nothing to do.
  void BindToCurrentThread() {}

  // Fences, priorities, observers, handlers, voters and snapshots.
  void InsertFence(Fence fence);
  // Whether a task of `enqueue_order` waited behind a fence or at a
  // priority less urgent than the default.
  bool WasBlockedOrLowPriority(EnqueueOrder enqueue_order) const;
  void NotifyWillProcessTask(const Task& task, bool was_blocked_or_low_priority);
  void NotifyDidProcessTask(const Task& task);
  void OnTaskStarted(const Task& task, const TaskTiming& task_timing);
  void OnTaskCompleted(const Task& task, TaskTiming* task_timing, LazyNow* lazy_now);
  bool RequiresTaskTiming() const;
  const TaskExecutionTraceLogger& task_execution_trace_logger() const;
  void AddQueueEnabledVoter(bool vote, QueueEnabledVoter& voter);
  // Any thread.
  void RemoveOnTaskPostedHandler(OnTaskPostedHandle* handle);
  // The queue's description, taken under its lock.
  ValueDict AsValue(TickTime now, bool force_verbose) const;

  bool should_monitor_quiescence() const { return should_monitor_quiescence_; }
  bool should_notify_observers() const { return should_notify_observers_; }
  bool delayed_fence_allowed() const { return delayed_fence_allowed_; }

  // Test views.
  const GuardedTaskPoster& task_poster_for_testing() const { return *task_poster_; }
  size_t immediate_incoming_queue_size_for_testing() const;
  bool any_thread_immediate_work_queue_empty_for_testing() const;
  const std::optional<WakeUp>& scheduled_wake_up_for_testing() const;
  const DelayedIncomingQueue& delayed_incoming_queue_for_testing() const;
  const std::optional<Fence>& current_fence_for_testing() const;
  const std::optional<TickTime>& delayed_fence_for_testing() const;
  int32_t voter_count_for_testing() const;
  int32_t enabled_voter_count_for_testing() const;
  size_t on_task_posted_handler_count_for_testing() const;

 private:
  friend class GuardedTaskPoster;

  struct OnTaskPostedEntry {
    GuardedPtr<OnTaskPostedHandle> handle;
    OnTaskPostedHandler callback;
  };

  struct AnyThreadState {
    AnyThreadState();
    ~AnyThreadState();

    TaskDeque immediate_incoming_queue;
    // The bound thread's copy of "the immediate work queue has no task".
    bool immediate_work_queue_empty = true;
    bool post_immediate_task_should_schedule_work = true;
    bool unregistered = false;
    bool is_enabled = true;
    // Sorted by handle address, no duplicates.
    std::vector<OnTaskPostedEntry> on_task_posted_handlers;
    std::optional<TickTime> disabled_time;
    bool should_report_posted_tasks_when_disabled = false;
  };

  struct MainThreadState {
    MainThreadState(TaskQueueImpl* task_queue, WakeUpQueue* wake_up_queue);
    ~MainThreadState();

    GuardedPtr<WakeUpQueue> wake_up_queue;
    GuardedPtr<Throttler> throttler;
    std::unique_ptr<WorkQueue> delayed_work_queue;
    std::unique_ptr<WorkQueue> immediate_work_queue;
    DelayedIncomingQueue delayed_incoming_queue;
    ObserverList<TaskObserver> task_observers{ObserverListPolicy::kAllObservers};
    HeapHandle wake_up_queue_position;
    bool is_enabled = true;
    std::optional<Fence> current_fence;
    std::optional<TickTime> delayed_fence;
    EnqueueOrder unblocked_enqueue_order;
    EnqueueOrder unblocked_at_default_priority_enqueue_order;
    OnTaskStartedHandler on_task_started_handler;
    OnTaskCompletedHandler on_task_completed_handler;
    TaskExecutionTraceLogger task_execution_trace_logger;
    std::optional<WakeUp> scheduled_wake_up;
    std::optional<TickTime> disabled_time;
    bool should_report_posted_tasks_when_disabled = false;
    int32_t enabled_voter_count = 0;
    int32_t voter_count = 0;
  };

  // The posting paths (any thread unless stated).
  void PostImmediateTask(PostedTask task);
  // `on_main_thread`: the caller is the bound thread.
  void PostDelayedTask(PostedTask task, bool on_main_thread);
  Task MakeDelayedTask(PostedTask task, LazyNow* lazy_now);
  void PushOntoDelayedIncomingQueue(Task task);
  // The carrier of a delayed task posted from another thread (bound
  // thread).
  void ScheduleDelayedTaskOnMainThread(Task task);
  // Recomputes the posting threads' copies of the bound thread's state.
  void UpdateCrossThreadState() EXCLUSIVE_LOCKS_REQUIRED(any_thread_lock_);

  // Reports a post to a disabled queue (trace only).
  void ReportTaskPostedToDisabledQueueFromMainThread(const Task& task);
  void ReportTaskPostedToDisabledQueueFromAnyThread(const Task& task)
      EXCLUSIVE_LOCKS_REQUIRED(any_thread_lock_);
  void ReportTaskPostedToDisabledQueue(const Task& task, TickTime disabled_time);

  void OnQueueUnblocked();
  void ActivateDelayedFenceIfNeeded(const Task& task);

  // The bound thread's state, after the synchronous-run check.
  MainThreadState& main_thread();
  const MainThreadState& main_thread() const;

  // A LazyNow on the manager's clock.
  LazyNow MakeLazyNow() const;

  const QueueName name_;
  GuardedPtr<SequenceManagerServices> sequence_manager_;
  const RefPtr<AssociatedThreadId> associated_thread_;
  const RefPtr<GuardedTaskPoster> task_poster_;

  mutable Lock any_thread_lock_;
  AnyThreadState any_thread_ GUARDED_BY(any_thread_lock_);

  MainThreadState main_thread_state_;

  AtomicFlagSet::AtomicFlag empty_queues_to_reload_handle_;

  const bool should_monitor_quiescence_;
  const bool should_notify_observers_;
  const bool delayed_fence_allowed_;

  RefPtr<TaskQueueTaskRunner> task_runner_;

  WeakPointerFactory<TaskQueueImpl> voter_weak_factory_{this};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
