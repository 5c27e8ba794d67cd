// TaskAnnotator: follows a task from its post to its run.
//
//   // On the posting thread, for every post:
//   annotator.WillQueueTask("SequenceManager PostTask", &task);
//   // On the running thread:
//   TaskAnnotator::LongTaskTracker tracker(clock, task, &annotator);
//   annotator.RunTask(task);
//
// WillQueueTask starts the task's trace flow and records the chain of posts
// that led to it: when the posting thread is running a task, the new task's
// backtrace is that task's posting location followed by the first three
// entries of that task's own backtrace, and the overflow flag is set once
// the chain is longer than four entries (and stays set down the chain). A
// task that already has a first backtrace entry is left as it is. While an
// embedder has an IPC context installed on the posting thread (nothing in
// this library installs one), the task also takes its hash and interface
// name.
//
// RunTask makes the task the thread's current task for the run (nested
// runs stack: each level saves and restores the previous one), tells the
// process-wide task-run observer when one is set (nothing here sets it),
// and runs and releases the closure, which must be present. During the run
// a record on the stack (the markers 0xC001C0DED017D00D and
// 0x00D00D1D1D178119 around the posting program counter, the backtrace and
// the IPC hash) keeps the task visible in a crash dump.
//
// The flow id of a task joins its post to its run in a trace:
// ((u32 sequence_num) << 32 | low 32 bits of the annotator's address) XOR
// the trace glue's per-process flow-id value.
//
// LongTaskTracker, opened by the controller around each run, marks every
// task that ran 4000 microseconds or more in "scheduler.long_tasks".
//
// WillQueueTask runs on any posting thread and reads only that thread's
// state; RunTask and the tracker run on the running thread. The annotator
// has no state of its own beyond its address.
#ifndef BASE_TASK_TASK_ANNOTATOR_H_
#define BASE_TASK_TASK_ANNOTATOR_H_

#include <cstdint>

#include "base/allocator/guarded_ptr.h"
#include "base/task/pending_task.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

namespace trace_event {
class EventContext;
}  // namespace trace_event

class TaskAnnotator {
 public:
  // The IPC message a thread is handling, installed by an embedder scope.
  struct IpcContext {
    uint32_t ipc_hash = 0;
    const char* ipc_interface_name = nullptr;
  };

  // Installs `context` as the calling thread's IPC context for the scope.
  class ScopedSetIpcContext {
   public:
    explicit ScopedSetIpcContext(const IpcContext* context);
    ScopedSetIpcContext(const ScopedSetIpcContext&) = delete;
    ScopedSetIpcContext& operator=(const ScopedSetIpcContext&) = delete;
    ~ScopedSetIpcContext();

   private:
    GuardedPtr<const IpcContext> previous_;
  };

  // Marks, on "scheduler.long_tasks", a task that ran 4000 microseconds or
  // more (see the header comment). A stack object of the running thread.
  class LongTaskTracker {
   public:
    LongTaskTracker(const TickSource* tick_clock, PendingTask& pending_task,
                    TaskAnnotator* task_annotator);
    LongTaskTracker(const LongTaskTracker&) = delete;
    LongTaskTracker& operator=(const LongTaskTracker&) = delete;
    ~LongTaskTracker();

    // Whether the tracker measured the task (the category was on).
    bool is_tracing() const { return is_tracing_; }

   private:
    void MaybeTraceInterestingTaskDetails();
    void EmitReceivedIPCDetails(trace_event::EventContext& context);

    bool is_interesting_task_ = false;
    GuardedPtr<LongTaskTracker> previous_tracker_;
    GuardedPtr<const TickSource> tick_clock_;
    TickTime task_start_time_;
    TickTime task_end_time_;
    bool is_tracing_ = false;
    const char* ipc_interface_name_ = nullptr;
    uint32_t ipc_hash_ = 0;
    void (*ipc_method_info_)() = nullptr;
    bool is_response_ = false;
    PendingTask& pending_task_;
    GuardedPtr<TaskAnnotator> task_annotator_;
  };

  // Called with every task that RunTask is about to run.
  using TaskRunObserver = void (*)(const PendingTask& pending_task);

  // Tasks of this duration or longer are long tasks.
  static constexpr TimeSpan kLongTaskThreshold = TimeSpan::FromMicroseconds(4000);
  // The markers of the crash-dump stack record.
  static constexpr uint64_t kStackRecordHead = 0xC001C0DED017D00Dull;
  static constexpr uint64_t kStackRecordTail = 0x00D00D1D1D178119ull;

  TaskAnnotator();
  TaskAnnotator(const TaskAnnotator&) = delete;
  TaskAnnotator& operator=(const TaskAnnotator&) = delete;
  ~TaskAnnotator();

  // On the posting thread, before the task is queued.
  void WillQueueTask(const char* trace_event_name, PendingTask* pending_task);

  // Runs the task's closure as the thread's current task.
  void RunTask(PendingTask& pending_task);

  // The task's flow id.
  uint64_t GetTaskTraceID(const PendingTask& task) const;

  // The arguments of the run event, which the caller writes in this order.
  void EmitTaskLocation(trace_event::EventContext& context, const PendingTask& task) const;
  void MaybeEmitDelayAndPolicy(trace_event::EventContext& context, const PendingTask& task) const;
  void EmitTaskFlow(trace_event::EventContext& context, const PendingTask& task) const;
  void MaybeEmitIPCHash(trace_event::EventContext& context, const PendingTask& task) const;

  // The task RunTask is running on the calling thread, or null.
  static const PendingTask* CurrentTaskForThread();
  // The calling thread's long-task tracker, or null.
  static LongTaskTracker* CurrentLongTaskTrackerForThread();

  // Sets (or, with null, clears) the process-wide task-run observer.
  static void SetTaskRunObserver(TaskRunObserver observer);
};

}  // namespace base

#endif  // BASE_TASK_TASK_ANNOTATOR_H_
