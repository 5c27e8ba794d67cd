// TaskQueue: the public face of one task queue of a sequence manager, and
// the records that come with it.
//
//   TaskQueue::Handle queue = manager->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
//   RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
//   runner->PostTask(FROM_HERE, std::move(task));     // any thread
//   queue->InsertFence(TaskQueue::InsertFencePosition::kNow);  // bound thread
//   queue.reset();                                     // unregisters it
//
// TaskQueueImpl (task_queue_impl.h) is the one implementation. Any thread
// may post through the queue's runners; everything declared here runs on
// the queue's bound thread, except task_runner() and CreateTaskRunner(),
// which may be called from any thread while the queue exists.
//
// - Spec: what a queue is created with.
// - Handle: owns a queue. Dropping it frees an unregistered queue at once
//   and hands a registered one to its manager for unregistration (the
//   manager must still exist).
// - QueueEnabledVoter: one opinion on whether the queue is enabled; every
//   voter votes "enabled" and nothing changes a vote, so queues stay
//   enabled for their whole life.
// - TaskObserver: told before and after each task of a queue that notifies
//   observers.
// - Throttler: may hold back a queue's wake-ups (nothing installs one).
// - OnTaskPostedHandle: owns one on-task-posted handler; dropping it
//   removes the handler. It may outlive its queue.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/posted_task.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/time/tick_time.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace base::sequence_manager {

class AssociatedThreadId;
class SequenceManagerServices;
class TaskQueueImpl;
class TaskTiming;
struct Task;

// The kind of a queue: a number 0 to 56 of the trace format's queue-name
// enumeration. This library creates only kDefaultQueueName.
using QueueName = int32_t;
inline constexpr QueueName kUnknownQueueName = 0;
inline constexpr QueueName kDefaultQueueName = 1;
inline constexpr QueueName kMaxQueueName = 56;

// The enumeration's value name of `name` ("UNKNOWN_TQ", "DEFAULT_TQ", ...);
// "PBZERO_UNKNOWN_ENUM_VALUE" for a number outside the enumeration.
const char* QueueNameToString(QueueName name);

class TaskQueue {
 public:
  struct Spec {
    explicit Spec(QueueName name) : name(name) {}

    QueueName name;
    // The queue's wake-ups go to the manager's non-waking wake-up queue.
    bool non_waking = false;
    bool should_monitor_quiescence = false;
    bool should_notify_observers = true;
    // InsertFenceAt may be used (immediate tasks then record queue times).
    bool delayed_fence_allowed = false;
  };

  class Handle {
   public:
    Handle();
    explicit Handle(std::unique_ptr<TaskQueueImpl> task_queue);
    Handle(Handle&& other) noexcept;
    // Releases the held queue first (as reset()).
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    // Frees an unregistered queue; hands a registered one to its manager,
    // which must still exist (else the process stops). Nothing without a
    // queue.
    void reset();

    TaskQueue* get() const;
    TaskQueue* operator->() const;
    explicit operator bool() const { return task_queue_ != nullptr; }

   private:
    std::unique_ptr<TaskQueueImpl> task_queue_;
    WeakPointer<SequenceManagerServices> sequence_manager_;
  };

  enum class InsertFencePosition : int32_t {
    // After every task posted so far.
    kNow = 0,
    // Before every task.
    kBeginningOfTime = 1,
  };

  class QueueEnabledVoter {
   public:
    // Registers the voter, voting "enabled", with the queue, which must
    // still exist (else the process stops).
    explicit QueueEnabledVoter(WeakPointer<TaskQueueImpl> task_queue);
    QueueEnabledVoter(const QueueEnabledVoter&) = delete;
    QueueEnabledVoter& operator=(const QueueEnabledVoter&) = delete;
    ~QueueEnabledVoter();

    bool vote() const { return vote_; }

   private:
    WeakPointer<TaskQueueImpl> task_queue_;
    bool vote_ = true;
  };

  class TaskObserver {
   public:
    virtual ~TaskObserver() = default;
    virtual void WillProcessTask(const Task& task, bool was_blocked_or_low_priority) = 0;
    virtual void DidProcessTask(const Task& task) = 0;
  };

  class Throttler {
   public:
    virtual ~Throttler() = default;
    virtual void OnWakeUp(LazyNow* lazy_now) = 0;
    virtual void OnHasImmediateTask() = 0;
    virtual std::optional<WakeUp> GetNextAllowedWakeUp(LazyNow* lazy_now,
                                                       std::optional<WakeUp> next_desired_wake_up,
                                                       bool has_ready_task) = 0;
  };

  class OnTaskPostedHandle {
   public:
    OnTaskPostedHandle(const OnTaskPostedHandle&) = delete;
    OnTaskPostedHandle& operator=(const OnTaskPostedHandle&) = delete;
    // Removes the handler from its queue unless the queue was unregistered.
    virtual ~OnTaskPostedHandle();

   private:
    friend class TaskQueueImpl;

    explicit OnTaskPostedHandle(TaskQueueImpl* task_queue);
    // The queue is being unregistered (called under its lock).
    void UnregisterTaskQueue() { task_queue_ = nullptr; }

    GuardedPtr<TaskQueueImpl> task_queue_;
    RefPtr<AssociatedThreadId> associated_thread_;
  };

  using OnTaskStartedHandler = RepeatingCallback<void(const Task&, const TaskTiming&)>;
  using OnTaskCompletedHandler = RepeatingCallback<void(const Task&, TaskTiming*, LazyNow*)>;
  using OnTaskPostedHandler = RepeatingCallback<void(const Task&)>;

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  virtual ~TaskQueue() = default;

  virtual std::unique_ptr<QueueEnabledVoter> CreateQueueEnabledVoter() = 0;
  virtual bool IsQueueEnabled() const = 0;
  // No task in any of the queue's four containers.
  virtual bool IsEmpty() const = 0;
  virtual uint64_t GetNumberOfPendingTasks() const = 0;
  virtual bool HasTaskToRunImmediatelyOrReadyDelayedTask() const = 0;
  virtual std::optional<WakeUp> GetNextDesiredWakeUp() = 0;
  virtual const char* GetName() const = 0;
  virtual void SetQueuePriority(TaskQueuePriority priority) = 0;
  virtual TaskQueuePriority GetQueuePriority() const = 0;
  virtual void AddTaskObserver(TaskObserver* task_observer) = 0;
  virtual void RemoveTaskObserver(TaskObserver* task_observer) = 0;
  virtual void InsertFence(InsertFencePosition position) = 0;
  // A fence that becomes real at the first task reaching the queue at or
  // after `time`.
  virtual void InsertFenceAt(TickTime time) = 0;
  virtual void RemoveFence() = 0;
  virtual bool HasActiveFence() = 0;
  virtual bool BlockedByFence() const = 0;
  virtual void SetThrottler(Throttler* throttler) = 0;
  virtual void ResetThrottler() = 0;
  virtual void UpdateWakeUp(LazyNow* lazy_now) = 0;
  virtual void SetShouldReportPostedTasksWhenDisabled(bool should_report) = 0;
  // A new runner of this queue whose tasks carry `task_type`.
  virtual RefPtr<SingleThreadTaskRunner> CreateTaskRunner(TaskType task_type) = 0;
  // The default runner (task type 0).
  virtual RefPtr<SingleThreadTaskRunner> task_runner() const = 0;
  virtual void SetOnTaskStartedHandler(OnTaskStartedHandler handler) = 0;
  virtual void SetOnTaskCompletedHandler(OnTaskCompletedHandler handler) = 0;
  // Runs `handler` on the posting thread, under the queue's lock, for every
  // immediate task posted while the returned handle lives. The handler must
  // not post to this queue.
  [[nodiscard]] virtual std::unique_ptr<OnTaskPostedHandle> AddOnTaskPostedHandler(
      OnTaskPostedHandler handler) = 0;
  virtual void SetTaskExecutionTraceLogger(TaskExecutionTraceLogger logger) = 0;

 protected:
  TaskQueue() = default;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
