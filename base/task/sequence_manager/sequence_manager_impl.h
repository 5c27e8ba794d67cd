// SequenceManagerImpl: the task scheduler of one thread. It owns the
// thread's task queues (through their handles), the selector that picks
// the next work queue, the two wake-up queues of delayed work and the
// thread controller that drives the thread's message pump.
//
//   std::unique_ptr<SequenceManagerImpl> manager = CreateUnboundSequenceManager(
//       SequenceManagerSettings::Builder().SetMessagePumpType(MessagePumpType::kIo).Build());
//   TaskQueue::Handle queue = manager->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
//   manager->SetDefaultTaskRunner(queue->task_runner());
//   ... on the thread that will run it:
//   manager->BindToMessagePump(MessagePump::Create(MessagePumpType::kIo));
//   RunLoop().Run(FROM_HERE);
//
// The controller asks, in a loop, for the next task (SelectNextTask), says
// when it has run (DidRunTask), asks when to wake up next
// (GetPendingWakeUp) and says when the thread is idle (OnIdle). Selecting
// first reloads the immediate work queues of the queues that raised their
// reload flag, then moves due delayed tasks into the delayed work queues
// (all with one enqueue order), then takes the selector's choice: cancelled
// front tasks are dropped, and a non-nestable task met while a nested run
// loop runs is set aside until the outermost nested loop exits, when it goes
// back to the front of its work queue. Every selected task is pushed on the
// executing-task stack (whose records never move, since the controller
// holds a reference to the top one across nested loops), observers are
// told before and after it, and its timing is recorded when a queue handler
// or a task-time observer wants it. A queue unregistered meanwhile is freed
// only after the outermost task has finished.
//
// Memory reclaim (dropping cancelled tasks and shrinking deques) runs at an
// idle moment at most once every 30 seconds: the deadline is checked
// against any clock reading a task selection already took, and otherwise
// read once at the idle step itself, so a thread that only ever runs
// immediate tasks still reclaims.
//
// Threading: everything runs on the bound thread (before binding, on the
// thread that owns the manager), except GetNextSequenceNumber,
// WillRequestReloadImmediateWorkQueue, TryAcquireSyncWorkAuthorization,
// GetAddQueueTimeToTasks, GetTickClock, NowTicks, ScheduleWork,
// WillQueueTask and GetTaskRunner, which posting threads call; a queue's
// reload flag is raised from any thread with one atomic bit operation.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/allocator/guarded_ptr.h"
#include "base/containers/ring_deque.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/metrics/sub_sampler.h"
#include "base/observer_list.h"
#include "base/task/current_thread.h"
#include "base/task/lazy_now.h"
#include "base/task/message_pump.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager_hooks.h"
#include "base/task/sequence_manager/sequence_manager_services.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/task_timing.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"
#include "base/trace_event/value_trace_argument.h"
#include "base/values.h"

namespace base {
class CrashKey;
}  // namespace base

namespace base::sequence_manager {

class TimeDomain;

// One task that has been selected and has not finished yet.
struct ExecutingTask {
  ExecutingTask(Task&& pending_task, TaskQueueImpl* task_queue, TaskTiming task_timing);
  ExecutingTask(ExecutingTask&&) noexcept;
  ExecutingTask(const ExecutingTask&) = delete;
  ExecutingTask& operator=(const ExecutingTask&) = delete;
  ~ExecutingTask();

  Task pending_task;
  // Not counted: the queue outlives the record (a queue unregistered while
  // its task runs is freed only after the outermost task).
  GuardedPtr<TaskQueueImpl> task_queue;
  // Copied, so that they survive the queue.
  QueueName task_queue_name;
  TaskTiming task_timing;
  TaskQueuePriority priority;
  int32_t task_type;
};

// A dictionary carried by a trace event, written as JSON ("{}" without one).
class ValueDictTraceArgument : public trace_event::ValueTraceArgument {
 public:
  explicit ValueDictTraceArgument(std::optional<ValueDict> value);
  ~ValueDictTraceArgument() override;

  void AppendAsJson(std::string* out) const override;

 private:
  std::optional<ValueDict> value_;
};

class SequenceManagerImpl : public SequenceManager,
                            public SequencedTaskSource,
                            public TaskQueueSelector::Observer,
                            public RunLoop::NestingObserver,
                            public SequenceManagerServices,
                            public SequenceManagerHooks {
 public:
  // The shortest time between two memory reclaims.
  static constexpr TimeSpan kReclaimMemoryInterval = TimeSpan::FromSeconds(30);
  // Tasks that run longer are traced as "LongTask".
  static constexpr TimeSpan kLongTaskTraceEventThreshold = TimeSpan::FromMicroseconds(50000);
  // The size of the crash key made by EnableCrashKeys.
  static constexpr size_t kCrashKeyValueSize = 64;

  // Takes over `controller`, which must be unbound; prefer
  // CreateUnboundSequenceManager.
  SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                      SequenceManagerSettings settings);
  SequenceManagerImpl(const SequenceManagerImpl&) = delete;
  SequenceManagerImpl& operator=(const SequenceManagerImpl&) = delete;
  ~SequenceManagerImpl() override;

  // SequenceManager:
  void BindToCurrentThread() override;
  RefPtr<TaskRunner> GetTaskRunnerForCurrentTask() override;
  void BindToMessagePump(std::unique_ptr<MessagePump> message_pump) override;
  void SetObserver(SequenceManagerObserver* observer) override;
  void AddTaskTimeObserver(TaskTimeObserver* task_time_observer) override;
  void RemoveTaskTimeObserver(TaskTimeObserver* task_time_observer) override;
  void SetTimeDomain(TimeDomain* time_domain) override;
  void ResetTimeDomain() override;
  // Also SequenceManagerServices and SequenceManagerHooks.
  const TickSource* GetTickClock() const override;
  TickTime NowTicks() const override;
  std::optional<WakeUp> GetNextDelayedWakeUp() const override;
  void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> task_runner) override;
  void ReclaimMemory() override;
  bool GetAndClearSystemIsQuiescentBit() override;
  void SetWorkBatchSize(int32_t work_batch_size) override;
  void EnableCrashKeys(const char* async_stack_crash_key) override;
  const MetricRecordingSettings& GetMetricRecordingSettings() const override;
  size_t GetPriorityCount() const override;
  TaskQueue::Handle CreateTaskQueue(const TaskQueue::Spec& spec) override;
  bool IsIdle() override;
  uint64_t GetPendingTaskCount() const override;
  std::string DescribeAllPendingTasks() const override;
  void PrioritizeYieldingToNative(TickTime prioritize_until) override;
  void AddTaskObserver(TaskQueue::TaskObserver* task_observer) override;
  void RemoveTaskObserver(TaskQueue::TaskObserver* task_observer) override;

  // SequencedTaskSource:
  void SetRunTaskSynchronouslyAllowed(bool allowed) override;
  std::optional<SelectedTask> SelectNextTask(LazyNow& lazy_now, SelectTaskOption option) override;
  void DidRunTask(LazyNow& lazy_now) override;
  std::optional<WakeUp> GetPendingWakeUp(LazyNow& lazy_now, SelectTaskOption option) override;
  bool HasPendingHighResolutionTasks() override;
  void OnBeginWork() override;
  bool OnIdle() override;
  void MaybeEmitTaskDetails(trace_event::EventContext& context,
                            const SelectedTask& selected_task) override;

  // TaskQueueSelector::Observer:
  void OnTaskQueueEnabled(TaskQueueHooks* queue) override;
  void OnWorkAvailable() override;

  // RunLoop::NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  // SequenceManagerServices (GetTickClock and NowTicks above):
  const RefPtr<AssociatedThreadId>& associated_thread() const override {
    return associated_thread_;
  }
  EnqueueOrder GetNextSequenceNumber() override;
  bool GetAddQueueTimeToTasks() const override;
  void WillQueueTask(Task* task) override;
  void ScheduleWork() override;
  void MaybeAddLeewayToTask(Task& task) const override;
  void WillRequestReloadImmediateWorkQueue() override;
  SyncWorkAuthorization TryAcquireSyncWorkAuthorization() override;
  AtomicFlagSet::AtomicFlag GetFlagToRequestReloadForEmptyQueue(TaskQueueImpl* queue) override;
  void SetQueuePriorityInSelector(TaskQueueImpl* queue, TaskQueuePriority priority) override;
  TaskQueuePriority GetDefaultPriority() const override;
  RefPtr<SingleThreadTaskRunner> GetTaskRunner() const override;
  WeakPointer<SequenceManagerServices> GetWeakPtr() override;
  void UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> queue) override;

  // SequenceManagerHooks (GetTickClock above):
  void SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up) override;

  // A queue of this manager, registered in the active set and the
  // selector at the default priority.
  std::unique_ptr<TaskQueueImpl> CreateTaskQueueImpl(const TaskQueue::Spec& spec);

  // The controller's bound pump, or null.
  MessagePump* GetMessagePump() const;
  // Whether the settings name pump type `type`.
  bool IsType(MessagePumpType type) const;

  // For CurrentThread. Adding an observer twice is reported and ignored.
  void AddDestructionObserver(CurrentThread::DestructionObserver* destruction_observer);
  void RemoveDestructionObserver(CurrentThread::DestructionObserver* destruction_observer);

  // The manager's description at NowTicks: its queues, the selector, the
  // time domain and the wake-up queues, and the selected work queue when
  // one is given.
  ValueDict AsValueWithSelectorResult(WorkQueue* selected_work_queue, bool force_verbose) const;

  const SequenceManagerSettings& settings() const { return settings_; }
  ThreadController* controller() const { return controller_.get(); }

  // Test views.
  int32_t nesting_depth_for_testing() const { return main_thread_only_.nesting_depth; }
  size_t active_queue_count_for_testing() const { return main_thread_only_.active_queues.size(); }
  size_t queues_to_delete_count_for_testing() const {
    return main_thread_only_.queues_to_delete.size();
  }
  size_t deferred_non_nestable_task_count_for_testing() const {
    return main_thread_only_.non_nestable_task_queue.size();
  }
  size_t executing_task_count_for_testing() const {
    return main_thread_only_.task_execution_stack.size();
  }
  bool memory_reclaim_scheduled_for_testing() const {
    return main_thread_only_.memory_reclaim_scheduled;
  }
  TickTime next_time_to_reclaim_memory_for_testing() const {
    return main_thread_only_.next_time_to_reclaim_memory;
  }
  CrashKey* async_stack_crash_key_for_testing() const {
    return main_thread_only_.async_stack_crash_key;
  }
  const TaskQueueSelector& selector_for_testing() const { return main_thread_only_.selector; }
  const WorkTracker& work_tracker_for_testing() const { return work_tracker_; }

 private:
  struct MainThreadOnly {
    MainThreadOnly(SequenceManagerImpl* sequence_manager,
                   const RefPtr<AssociatedThreadId>& associated_thread,
                   const SequenceManagerSettings& settings, const TickSource* clock);
    MainThreadOnly(const MainThreadOnly&) = delete;
    MainThreadOnly& operator=(const MainThreadOnly&) = delete;
    ~MainThreadOnly();

    int32_t nesting_depth = 0;
    RingDeque<DeferredNonNestableTask> non_nestable_task_queue;
    GuardedPtr<CrashKey> async_stack_crash_key;
    char async_stack_buffer[kCrashKeyValueSize] = {};
    std::optional<SubSampler> metrics_subsampler;
    TaskQueueSelector selector;
    ObserverList<TaskQueue::TaskObserver> task_observers;
    ObserverList<TaskTimeObserver> task_time_observers;
    GuardedPtr<const TickSource> default_clock;
    GuardedPtr<TimeDomain> time_domain;
    std::unique_ptr<WakeUpQueue> wake_up_queue;
    std::unique_ptr<WakeUpQueue> non_waking_wake_up_queue;
    bool memory_reclaim_scheduled = false;
    TickTime next_time_to_reclaim_memory;
    std::set<TaskQueueImpl*> active_queues;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete;
    bool task_was_run_on_quiescence_monitored_queue = false;
    bool nesting_observer_registered = false;
    // std::deque keeps its records in place while records are added or
    // removed at the ends.
    std::deque<ExecutingTask> task_execution_stack;
    GuardedPtr<SequenceManagerObserver> observer;
    ObserverList<CurrentThread::DestructionObserver> destruction_observers;
  };

  // Registers as the controller's nesting observer, becomes the thread's
  // current manager when the controller has a pump, binds the queues.
  void CompleteInitializationOnBoundThread();

  // Runs the reload callbacks of the queues that raised their flag.
  void ReloadEmptyWorkQueues();
  // Moves every due delayed task into its delayed work queue, all with one
  // new enqueue order.
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now);
  std::optional<SelectedTask> SelectNextTaskImpl(LazyNow& lazy_now, SelectTaskOption option);

  // Whether the task of `executing_task` records its timing.
  bool ShouldRecordTaskTiming(const TaskQueueImpl* task_queue) const;
  void NotifyWillProcessTask(ExecutingTask* executing_task, LazyNow* lazy_now);
  void NotifyDidProcessTask(ExecutingTask* executing_task, LazyNow* lazy_now);

  // An overdue `wake_up` becomes immediate; with a time domain a future one
  // becomes none.
  std::optional<WakeUp> AdjustWakeUp(std::optional<WakeUp> wake_up, LazyNow* lazy_now) const;

  // Sets memory_reclaim_scheduled when `now` is at or past the deadline.
  void MaybeScheduleMemoryReclaim(TickTime now);
  void MaybeReclaimMemory();

  // Whether the sub-sampler picks this task for thread CPU time.
  bool ShouldRecordCpuTimeForTask();

  void EmitSnapshot(WorkQueue* selected_work_queue) const;

  const RefPtr<AssociatedThreadId> associated_thread_;
  EnqueueOrderGenerator enqueue_order_generator_;
  const std::unique_ptr<ThreadController> controller_;
  const SequenceManagerSettings settings_;
  const MetricRecordingSettings metric_recording_settings_;
  WorkTracker work_tracker_;
  const int32_t add_queue_time_to_tasks_;
  AtomicFlagSet empty_queues_to_reload_;
  MainThreadOnly main_thread_only_;
  GuardedPtr<const TickSource> clock_;
  WeakPointerFactory<SequenceManagerImpl> weak_factory_{this};
};

// A manager with a pump-driven thread controller for `settings`; nothing is
// bound to a thread yet.
std::unique_ptr<SequenceManagerImpl> CreateUnboundSequenceManager(
    SequenceManagerSettings settings = SequenceManagerSettings());

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
