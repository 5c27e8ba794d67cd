// ThreadController: what a sequence manager uses to drive its thread. The
// controller runs the manager's tasks, asks it when work is next due, wakes
// the thread when work is posted, and installs the thread's current default
// task runner. ThreadControllerImpl (thread_controller_impl.h) is the one
// implementation, over a message pump.
//
//   auto controller = ThreadControllerImpl::CreateUnbound(clock);
//   controller->SetSequencedTaskSource(manager);
//   controller->SetDefaultTaskRunner(queue_runner);
//   ... on the thread that will run the loop:
//   controller->BindToMessagePump(MessagePump::Create(MessagePumpType::kIo));
//   RunLoop().Run();
//   ... from any thread, after a post:
//   controller->ScheduleWork();
//
// The controller is made unbound by its sequence manager, which owns it,
// and bound once to the thread that will run the loop. Its thread-binding
// record (AssociatedThreadId) is shared with the manager and its queues.
//
// Threading: ScheduleWork, WillQueueTask, RunsTasksInCurrentSequence,
// SetDefaultTaskRunner and GetDefaultTaskRunner may be called from any
// thread; everything else runs on the bound thread (or, before binding, on
// the thread that owns the manager).
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/task/lazy_now.h"
#include "base/task/message_pump.h"
#include "base/task/pending_task.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/run_level_tracker.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace base::sequence_manager {

class SequencedTaskSource;

class ThreadController {
 public:
  // `tick_clock` is the clock every LazyNow of the controller reads (the
  // sequence manager's); it must outlive the controller or be replaced.
  explicit ThreadController(const TickSource* tick_clock);
  ThreadController(const ThreadController&) = delete;
  ThreadController& operator=(const ThreadController&) = delete;
  virtual ~ThreadController();

  // How many tasks one DoWork runs at most (1 unless changed).
  virtual void SetWorkBatchSize(int32_t work_batch_size) = 0;

  // Any thread, for every post: records the posting chain and starts the
  // task's trace flow.
  virtual void WillQueueTask(PendingTask* pending_task) = 0;

  // Any thread: work was posted; wakes the pump unless it is awake, about
  // to look for work, or not bound yet (then binding wakes it). Answers
  // false when a wake-up was needed and the pump could not deliver it: the
  // work stays pending and the next wake-up request, or the next pass of
  // the loop, runs it.
  virtual bool ScheduleWork() = 0;

  // Bound thread: the next delayed wake-up is now `wake_up` (none: no
  // delayed work). Tells the pump only while it is bound and idle.
  virtual void SetNextDelayedDoWork(LazyNow* lazy_now, std::optional<WakeUp> wake_up) = 0;

  // Where the controller takes its tasks from; set once, before binding.
  virtual void SetSequencedTaskSource(SequencedTaskSource* task_source) = 0;

  // On the thread that will run the loop: binds the controller to the
  // thread and takes `message_pump`.
  virtual void BindToMessagePump(std::unique_ptr<MessagePump> message_pump) = 0;

  // Whether tasks may run inside a native nested loop (a modal loop run by
  // a task).
  virtual void SetTaskExecutionAllowedInNativeNestedLoop(bool allowed) = 0;
  virtual bool IsTaskExecutionAllowed() const = 0;

  virtual MessagePump* GetBoundMessagePump() const = 0;

  // Whether the innermost run loop was asked to quit when idle; false when
  // no run loop is active.
  virtual bool ShouldQuitRunLoopWhenIdle() = 0;

  // Native work goes first until `prioritize_until`.
  virtual void PrioritizeYieldingToNative(TickTime prioritize_until) = 0;

  // Any thread: the runner that becomes the bound thread's current default
  // (at binding, or at once when already bound; from another thread the
  // bound thread installs it on its next pass).
  virtual void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> task_runner) = 0;

  // Any thread: whether the caller is the bound thread.
  virtual bool RunsTasksInCurrentSequence() = 0;

  // Any thread: the runner last given to SetDefaultTaskRunner, or null.
  virtual RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;

  // The sequence manager's destructor has started.
  virtual void WillBeDestroyed() = 0;

  // The sequence manager's nesting observer (one at a time), told when a
  // nested run loop starts and ends. Bound thread.
  virtual void AddNestingObserver(RunLoop::NestingObserver* observer) = 0;
  virtual void RemoveNestingObserver() = 0;

  // The clock every LazyNow of the controller reads from now on.
  void SetTickClock(const TickSource* tick_clock);
  const TickSource* GetClock() const { return tick_clock_.get(); }

  const RefPtr<AssociatedThreadId>& GetAssociatedThread() const { return associated_thread_; }

 protected:
  RefPtr<AssociatedThreadId> associated_thread_;
  GuardedPtr<const TickSource> tick_clock_;
  RunLevelTracker run_level_tracker_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
