// SequenceManagerServices: what a task queue (TaskQueueImpl) needs of the
// sequence manager that owns it: the clock, the enqueue-order generator,
// the annotation of posted tasks, the thread controller's wake-up, the
// leeway of delayed tasks, the work tracker's reload and synchronous-work
// signals, the queue's reload flag, the selector for priority changes, the
// default priority and task runner, and the unregistration of a queue whose
// handle goes away.
//
// SequenceManagerImpl implements it; a queue holds its manager through
// this interface, so that the queue can be exercised on its own against a
// small stand-in manager (test/fake_sequence_manager.h).
//
// Threading: the operations marked "any thread" are called by posting
// threads, often with the queue's lock held, so they must not take that
// lock or post to the queue; associated_thread(), GetTickClock() and
// GetAddQueueTimeToTasks() return values fixed at construction. Everything
// else is called on the bound thread only.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_SERVICES_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_SERVICES_H_

#include <memory>

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace base::sequence_manager {

class AssociatedThreadId;
class TaskQueueImpl;
struct Task;

class SequenceManagerServices {
 public:
  virtual ~SequenceManagerServices() = default;

  // The record of the thread and sequence the manager is bound to; its
  // queues share it. Any thread.
  virtual const RefPtr<AssociatedThreadId>& associated_thread() const = 0;

  // The clock in use (queue times, delayed run times, LazyNow). Any
  // thread.
  virtual const TickSource* GetTickClock() const = 0;
  // That clock's current time. Any thread.
  virtual TickTime NowTicks() const = 0;

  // The next enqueue order of the manager's generator (one atomic
  // fetch-and-add). Any thread.
  virtual EnqueueOrder GetNextSequenceNumber() = 0;
  // Whether immediate tasks record their queue time. Any thread.
  virtual bool GetAddQueueTimeToTasks() const = 0;

  // Annotates a task about to be queued (the thread controller's
  // WillQueueTask). Any thread, under the queue's lock for immediate posts.
  virtual void WillQueueTask(Task* task) = 0;
  // Wakes the thread controller. Any thread, never under the queue's lock.
  virtual void ScheduleWork() = 0;
  // Gives a delayed task the leeway of the thread's pump. Bound thread.
  virtual void MaybeAddLeewayToTask(Task& task) const = 0;

  // The work tracker: a post reached an empty incoming queue (any thread,
  // under the queue's lock); a synchronous run of a posted task may start
  // (any thread).
  virtual void WillRequestReloadImmediateWorkQueue() = 0;
  virtual SyncWorkAuthorization TryAcquireSyncWorkAuthorization() = 0;

  // A flag of the manager's reload set whose callback runs `queue`'s
  // ReloadEmptyImmediateWorkQueue. Bound thread (or the constructing thread
  // before binding).
  virtual AtomicFlagSet::AtomicFlag GetFlagToRequestReloadForEmptyQueue(TaskQueueImpl* queue) = 0;

  // Moves `queue`'s work queues to `priority` in the selector. Bound
  // thread.
  virtual void SetQueuePriorityInSelector(TaskQueueImpl* queue, TaskQueuePriority priority) = 0;
  // The priority that queues start with; priorities above it are less
  // urgent.
  virtual TaskQueuePriority GetDefaultPriority() const = 0;
  // The thread's default task runner (the controller's).
  virtual RefPtr<SingleThreadTaskRunner> GetTaskRunner() const = 0;

  // A weak pointer to the manager, kept by task queue handles.
  virtual WeakPointer<SequenceManagerServices> GetWeakPtr() = 0;
  // Takes a registered queue whose handle went away: removes it from the
  // selector, unregisters it and keeps it until it is safe to free. Bound
  // thread.
  virtual void UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> queue) = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_SERVICES_H_
