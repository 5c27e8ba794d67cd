// ThreadControllerImpl: the thread controller over a message pump. It is
// the pump's delegate, the thread's RunLoop::Delegate and a nesting
// observer; it asks its SequencedTaskSource (the sequence manager) for
// tasks and runs them.
//
//   auto controller = ThreadControllerImpl::CreateUnbound(clock);
//   controller->SetSequencedTaskSource(&source);
//   controller->BindToMessagePump(std::make_unique<MessagePumpDefault>());
//   RunLoop run_loop;           // drives controller->Run(...)
//   run_loop.Run();
//
// One DoWork runs a batch of tasks (one unless SetWorkBatchSize changed it)
// and answers when it wants to run again: at once when more work is due or
// another thread asked for work meanwhile, at the next delayed wake-up
// (capped at one day from now, with leeway 0 for a Precise wake-up), or
// only when woken. While a task runs, tasks are disallowed: a nested run
// loop runs none unless it is kNestableTasksAllowed (or a native nested
// loop allowed them). Quit from a task ends the batch after that task. At
// the loop's idle step the controller quits the pump when the innermost run
// loop asked to quit when idle.
//
// Wake-ups: ScheduleWork goes through the WorkDeduplicator, so a post costs
// a pump call only when the bound thread is idle and has no wake-up
// pending; a request before binding is delivered once at binding. When the
// pump cannot deliver a wake-up (the system refused it), the request stays
// pending, the failure is reported (ERROR log line and ScheduleWork's
// answer) and every later request tries the pump again until one gets
// through or the thread runs a pass.
//
// The default task runner: SetDefaultTaskRunner stores the runner; the
// bound thread installs it as its current default, at binding or, when the
// call came from another thread after binding, at the start of its next
// DoWork (which the call requests). A thread-local scope is only ever made
// and ended on the bound thread.
//
// Threading: see thread_controller.h; MessagePump::Delegate and
// RunLoop::Delegate operations run on the bound thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/message_pump.h"
#include "base/task/power_observer.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/work_deduplicator.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_annotator.h"
#include "base/thread_annotations.h"

namespace base::sequence_manager {

class SequencedTaskSource;

class ThreadControllerImpl : public ThreadController,
                             public MessagePump::Delegate,
                             public RunLoop::Delegate,
                             public RunLoop::NestingObserver {
 public:
  // The longest a DoWork batch lasts with time-slice batching, which is
  // off in this system.
  static constexpr TimeSpan kBatchTimeSlice = TimeSpan::FromMicroseconds(8000);
  // The farthest ahead a delayed wake-up is asked for.
  static constexpr TimeSpan kMaxDelayedWakeUp = TimeSpan::FromSeconds(86400);

  // Tells the controller whether the system is suspended. Registered with
  // the power monitor on the bound thread; with suspension tracking off (as
  // here) it never changes state.
  class PowerSuspendTracker : public PowerSuspendObserver {
   public:
    PowerSuspendTracker() = default;
    PowerSuspendTracker(const PowerSuspendTracker&) = delete;
    PowerSuspendTracker& operator=(const PowerSuspendTracker&) = delete;
    // Removes the tracker from the power monitor.
    ~PowerSuspendTracker();

    void OnSuspend() override;
    void OnResume() override;

    // Registers (again) with the power monitor for the calling thread.
    void BindToCurrentThread();
    bool is_suspended() const { return suspended_; }

   private:
    bool suspended_ = false;
    bool registered_ = false;
  };

  static std::unique_ptr<ThreadControllerImpl> CreateUnbound(
      const TickSource* tick_clock, bool can_run_tasks_by_batches = false);

  ThreadControllerImpl(const TickSource* tick_clock, bool can_run_tasks_by_batches);
  ThreadControllerImpl(const ThreadControllerImpl&) = delete;
  ThreadControllerImpl& operator=(const ThreadControllerImpl&) = delete;
  ~ThreadControllerImpl() override;

  // ThreadController:
  void SetWorkBatchSize(int32_t work_batch_size) override;
  void WillQueueTask(PendingTask* pending_task) override;
  bool ScheduleWork() override;
  void SetNextDelayedDoWork(LazyNow* lazy_now, std::optional<WakeUp> wake_up) override;
  void SetSequencedTaskSource(SequencedTaskSource* task_source) override;
  void BindToMessagePump(std::unique_ptr<MessagePump> message_pump) override;
  void SetTaskExecutionAllowedInNativeNestedLoop(bool allowed) override;
  bool IsTaskExecutionAllowed() const override;
  MessagePump* GetBoundMessagePump() const override;
  bool ShouldQuitRunLoopWhenIdle() override;
  void PrioritizeYieldingToNative(TickTime prioritize_until) override;
  void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> task_runner) override;
  bool RunsTasksInCurrentSequence() override;
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void WillBeDestroyed() override;
  void AddNestingObserver(RunLoop::NestingObserver* observer) override;
  void RemoveNestingObserver() override;

  // MessagePump::Delegate:
  NextWorkInfo DoWork() override;
  void DoIdleWork() override;
  void BeforeWait() override;
  void BeginNativeWorkBeforeDoWork() override;
  int32_t RunDepth() override;
  void OnBeginWorkItem() override;
  void OnEndWorkItem(int32_t run_depth) override;

  // RunLoop::Delegate:
  void Run(bool application_tasks_allowed) override;
  void Quit() override;
  void EnsureWorkScheduled() override;

  // RunLoop::NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  // For tests.
  const WorkDeduplicator& work_deduplicator() const { return work_deduplicator_; }
  const RunLevelTracker& run_level_tracker() const { return run_level_tracker_; }

 private:
  // Runs a batch; answers the next wake-up (none after a quit or when
  // tasks are disallowed).
  std::optional<WakeUp> DoWorkImpl(LazyNow* continuation_lazy_now);
  // The NextWorkInfo for a delayed `wake_up` (steps shared by DoWork and
  // SetNextDelayedDoWork).
  NextWorkInfo DelayedWorkInfo(LazyNow* lazy_now, const std::optional<WakeUp>& wake_up) const;
  // Calls the pump's ScheduleWork; on failure keeps the wake-up owed and
  // reports it. Any thread.
  bool WakeUpPump();
  // Makes the stored default runner the thread's current default. Bound
  // thread, under task_runner_lock_.
  void InstallDefaultTaskRunner() EXCLUSIVE_LOCKS_REQUIRED(task_runner_lock_);
  // Installs a runner that another thread set after binding.
  void MaybeInstallPendingDefaultTaskRunner();
  SelectTaskOption CurrentSelectTaskOption() const;

  GuardedPtr<SequencedTaskSource> task_source_;
  GuardedPtr<RunLoop::NestingObserver> nesting_observer_;
  std::unique_ptr<SingleThreadTaskRunner::CurrentDefaultScope> default_task_runner_scope_;
  bool quit_pending_ = false;
  bool high_resolution_timer_active_ = false;
  int32_t work_batch_size_ = 1;
  TickTime yield_to_native_until_;
  bool task_execution_allowed_ = true;
  Lock task_runner_lock_;
  RefPtr<SingleThreadTaskRunner> default_task_runner_ GUARDED_BY(task_runner_lock_);
  // Set by a SetDefaultTaskRunner from another thread after binding; the
  // bound thread installs the runner at its next DoWork.
  std::atomic<bool> default_task_runner_install_pending_{false};
  WorkDeduplicator work_deduplicator_;
  // A wake-up that the pump failed to deliver; the next request retries.
  std::atomic<bool> wake_up_owed_{false};
  bool native_work_started_ = false;
  bool in_native_nested_loop_with_tasks_ = false;
  PowerSuspendTracker power_suspend_tracker_;
  TaskAnnotator task_annotator_;
  const bool can_run_tasks_by_batches_;
  std::unique_ptr<MessagePump> pump_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_
