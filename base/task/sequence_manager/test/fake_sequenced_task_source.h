// Test stand-ins around a thread controller:
//
// - FakeSequencedTaskSource: a scheduler reduced to what the controller
//   asks of it. It keeps ready and delayed tasks in order, hands them out
//   through SelectNextTask/DidRunTask, answers GetPendingWakeUp the way the
//   sequence manager does (immediate when a task is ready or a delayed one
//   is due, else the earliest delayed wake-up), sets non-nestable tasks
//   aside while a nested run loop runs and puts them back in order when it
//   ends, and counts every call. Its task runner posts into it from any
//   thread (cancelable posts are refused) and tells the controller:
//   WillQueueTask and ScheduleWork for every immediate post; for a delayed
//   post, SetNextDelayedDoWork on the bound thread and ScheduleWork
//   elsewhere.
// - CountingMessagePump: a MessagePumpDefault that counts ScheduleWork,
//   ScheduleDelayedWork and Quit, records what DoWork answered, and can be
//   told to refuse wake-ups as a failing system call would.
//
// The source's lists are under a lock (posts come from any thread); its
// counters are written on the controller's bound thread and read by the
// test there, or after the threads that posted have been joined.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_SEQUENCED_TASK_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_SEQUENCED_TASK_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/message_pump_default.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/tick_source.h"

namespace base::sequence_manager::test {

class FakeSequencedTaskSource : public SequencedTaskSource, public RunLoop::NestingObserver {
 public:
  // Registers with `controller` as its task source. `clock` gives the post
  // times of delayed tasks.
  FakeSequencedTaskSource(ThreadController* controller, const TickSource* clock);
  FakeSequencedTaskSource(const FakeSequencedTaskSource&) = delete;
  FakeSequencedTaskSource& operator=(const FakeSequencedTaskSource&) = delete;
  // Its runner refuses every post from then on.
  ~FakeSequencedTaskSource() override;

  // Posts into this source, from any thread.
  const RefPtr<SingleThreadTaskRunner>& task_runner() const { return task_runner_; }

  // A delayed post with its own policy and leeway.
  void PostTaskAt(OnceClosure task, TickTime run_time, DelayPolicy policy,
                  TimeSpan leeway = TimeSpan(),
                  WakeUpResolution resolution = WakeUpResolution::kLow);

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

  // RunLoop::NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  // Posted tasks not yet run (ready, set aside and delayed).
  size_t pending_task_count();

  // Calls OnIdle answers true before it answers false.
  int more_work_on_idle = 0;
  // Run at every OnIdle, on the bound thread, when set.
  RepeatingClosure on_idle;

  int select_calls = 0;
  int selected_tasks = 0;
  int did_run_calls = 0;
  int pending_wake_up_calls = 0;
  int begin_work_calls = 0;
  int idle_calls = 0;
  int begin_nested_calls = 0;
  int exit_nested_calls = 0;
  int nesting_depth = 0;
  // Every SetRunTaskSynchronouslyAllowed argument, in order.
  std::vector<bool> run_synchronously_allowed;
  // The option of every SelectNextTask call.
  std::vector<SelectTaskOption> select_options;

 private:
  class Runner;

  void PostImmediate(Task task);
  // Moves the due delayed tasks into the ready list. Under lock_.
  void MoveDueDelayedTasks(LazyNow& lazy_now) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  std::optional<WakeUp> NextDelayedWakeUp() const EXCLUSIVE_LOCKS_REQUIRED(lock_);

  GuardedPtr<ThreadController> controller_;
  GuardedPtr<const TickSource> clock_;
  RefPtr<Runner> runner_;
  RefPtr<SingleThreadTaskRunner> task_runner_;
  Lock lock_;
  std::deque<Task> ready_ GUARDED_BY(lock_);
  // Ordered by run time, then by posting.
  std::vector<Task> delayed_ GUARDED_BY(lock_);
  uint64_t next_sequence_order_ GUARDED_BY(lock_) = 2;
  // Non-nestable tasks set aside in a nested run loop, in order.
  std::vector<Task> deferred_;
  // The tasks being run; nested loops stack them.
  std::vector<std::unique_ptr<Task>> executing_;
};

class CountingMessagePump : public MessagePump {
 public:
  CountingMessagePump() = default;
  CountingMessagePump(const CountingMessagePump&) = delete;
  CountingMessagePump& operator=(const CountingMessagePump&) = delete;
  ~CountingMessagePump() override;

  // MessagePump:
  void Run(Delegate* delegate) override;
  void Quit() override;
  bool ScheduleWork() override;
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

  // While set, ScheduleWork reaches nothing and answers false.
  void set_fail_wake_ups(bool fail) { fail_wake_ups_.store(fail); }

  // Any thread.
  int schedule_work_calls() const { return schedule_work_calls_.load(); }
  int failed_wake_ups() const { return failed_wake_ups_.load(); }
  // Pump thread.
  int quit_calls() const { return quit_calls_; }
  const std::vector<NextWorkInfo>& delayed_work() const { return delayed_work_; }
  // Every DoWork answer seen by Run, in order.
  const std::vector<NextWorkInfo>& do_work_answers() const { return do_work_answers_; }

 private:
  class RecordingDelegate;

  MessagePumpDefault pump_;
  std::atomic<int> schedule_work_calls_{0};
  std::atomic<int> failed_wake_ups_{0};
  std::atomic<bool> fail_wake_ups_{false};
  int quit_calls_ = 0;
  std::vector<NextWorkInfo> delayed_work_;
  std::vector<NextWorkInfo> do_work_answers_;
};

}  // namespace base::sequence_manager::test

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_SEQUENCED_TASK_SOURCE_H_
