/*
 * Carries a task's origin from the thread that posts it to the thread that runs it, and reports on
 * the run. RunTask puts the running task into a thread-local slot, from which WillQueueTask copies
 * the origin into each task posted meanwhile; the fields then travel inside the PendingTask. The
 * emit methods and LongTaskTracker turn those fields into trace data. Each thread-local slot is
 * saved and restored in stack order, so nesting works, while the observer is process-wide and
 * atomic.
 */
#include "base/task/task_annotator.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/threading/thread_local_pointer.h"
#include "base/trace_event/interned_data.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/traced_proto.h"

namespace base {

namespace {

// Null while the thread runs no task, else the caller's PendingTask of the innermost RunTask.
constinit ThreadLocalPointer<PendingTask> g_current_pending_task;
constinit ThreadLocalPointer<const TaskAnnotator::IpcContext> g_current_ipc_context;
constinit ThreadLocalPointer<TaskAnnotator::LongTaskTracker> g_current_long_task_tracker;

constinit std::atomic<TaskAnnotator::TaskRunObserver> g_task_run_observer{nullptr};

// Fields of the track-event messages the annotator writes.
constexpr uint32_t kTaskExecutionPostedFromIid = 1;
constexpr uint32_t kTrackEventTaskAnnotator = 1002;
constexpr uint32_t kTaskAnnotatorIpcHash = 1;
constexpr uint32_t kTaskAnnotatorDelayUs = 2;
constexpr uint32_t kTaskAnnotatorDelayPolicy = 3;
constexpr uint32_t kTrackEventIpcMessageInfo = 38;
constexpr uint32_t kIpcMessageInfoHash = 2;
constexpr uint32_t kIpcMessageInfoInterfaceName = 3;
constexpr uint32_t kIpcMessageInfoMethodIid = 4;
constexpr uint32_t kIpcMessageInfoIsResponse = 5;

// The track of the calling thread that the annotator's long-task slices go
// on: one per (thread, annotator) pair, distinct in every process.
uint64_t AnnotatorThreadTrackUuid(const TaskAnnotator* annotator) {
  return HashUint64Pair(trace_event::PerProcessFlowIdSeed() ^ ::GetCurrentThreadId(),
                        reinterpret_cast<uintptr_t>(annotator));
}

// Keeps a stack object alive and written in full up to this point, so that
// a crash dump of a crash inside the task shows it.
template <typename T>
void KeepOnStack(const T* object) {
  // The empty assembly takes the address as input and declares memory changed, so the compiler
  // must complete pending writes to the object before this point.
  __asm__ volatile("" : : "r"(object) : "memory");
}

}  // namespace

// Only the pointer is kept, so the context must outlive the scope. A null context hides an outer
// one.
TaskAnnotator::ScopedSetIpcContext::ScopedSetIpcContext(const IpcContext* context)
    : previous_(g_current_ipc_context.Get()) {
  g_current_ipc_context.Set(context);
}

TaskAnnotator::ScopedSetIpcContext::~ScopedSetIpcContext() {
  g_current_ipc_context.Set(previous_.get());
}

TaskAnnotator::TaskAnnotator() = default;
TaskAnnotator::~TaskAnnotator() = default;

void TaskAnnotator::WillQueueTask(const char* trace_event_name, PendingTask* pending_task) {
  if (TRACE_EVENT_CATEGORY_ENABLED("toplevel.flow")) {
    TRACE_EVENT_INSTANT_FLOW_BEGIN("toplevel.flow", trace_event_name,
                                   GetTaskTraceID(*pending_task));
  }
  // A task is annotated once, by its first post.
  if (pending_task->task_backtrace[0]) return;

  // Done before the parent check, so a task posted outside any running task still gets its IPC
  // fields.
  if (const IpcContext* ipc_context = g_current_ipc_context.Get()) {
    pending_task->ipc_interface_name = ipc_context->ipc_interface_name;
    pending_task->ipc_hash = ipc_context->ipc_hash;
  }

  const PendingTask* parent = g_current_pending_task.Get();
  if (!parent) return;
  // Shifts the parent's chain down by one. A parent posted from P with backtrace A, B, C, D gives
  // P, A, B, C; D is dropped, and because it was set, the overflow flag is raised. With D empty
  // nothing is lost and the flag stays as the parent had it.
  pending_task->task_backtrace[0] = parent->posted_from.program_counter();
  for (size_t i = 1; i < kTaskBacktraceLength; ++i) {
    pending_task->task_backtrace[i] = parent->task_backtrace[i - 1];
  }
  pending_task->task_backtrace_overflow =
      parent->task_backtrace_overflow || parent->task_backtrace[kTaskBacktraceLength - 1];
}

void TaskAnnotator::RunTask(PendingTask& pending_task) {
  // The crash-dump record, and beside it the desired run time in whole
  // seconds (an infinite time is left as it is).
  volatile uint64_t stack_record[8] = {
      kStackRecordHead,
      reinterpret_cast<uintptr_t>(pending_task.posted_from.program_counter()),
      reinterpret_cast<uintptr_t>(pending_task.task_backtrace[0]),
      reinterpret_cast<uintptr_t>(pending_task.task_backtrace[1]),
      reinterpret_cast<uintptr_t>(pending_task.task_backtrace[2]),
      reinterpret_cast<uintptr_t>(pending_task.task_backtrace[3]),
      pending_task.ipc_hash,
      kStackRecordTail,
  };
  const TickTime desired = pending_task.GetDesiredExecutionTime();
  // 2,500,000 microseconds are stored as 2. Dividing an infinite time would make it look like an
  // ordinary one.
  volatile int64_t desired_execution_seconds =
      desired.is_inf() ? desired.ToMicroseconds() : desired.ToMicroseconds() / 1000000;
  KeepOnStack(stack_record);
  KeepOnStack(&desired_execution_seconds);

  PendingTask* previous_pending_task = g_current_pending_task.Get();
  // Set before the observer and the closure run, so posts made by either take this task as their
  // parent. The task must therefore stay alive and keep its posting location and backtrace until
  // the slot is restored.
  g_current_pending_task.Set(&pending_task);

  // One load into a local serves both the test and the call, so clearing the observer in between
  // cannot lead to a null call.
  if (TaskRunObserver observer = g_task_run_observer.load(std::memory_order_acquire)) {
    observer(pending_task);
  }

  CHECK(pending_task.task) << "a task to run has no closure";
  // Moves out the closure alone, after the observer has seen the task complete; the other fields
  // stay readable for nested posts and the tracker.
  OnceClosure task = std::move(pending_task.task);
  std::move(task).Run();

  g_current_pending_task.Set(previous_pending_task);
  // Clears the record so that leftover stack memory does not pass for a running task in a later
  // dump. The volatile access keeps these stores from being optimized away.
  for (volatile uint64_t& word : stack_record) word = 0;
  desired_execution_seconds = 0;
  KeepOnStack(stack_record);
}

uint64_t TaskAnnotator::GetTaskTraceID(const PendingTask& task) const {
  // Cutting both parts to 32 bits keeps them from overlapping: sequence number 3 and low address
  // bits 0x1000 give 0x0000000300001000 before the XOR. Post and run must use the same annotator
  // object, or the ids differ.
  const uint64_t sequence = static_cast<uint32_t>(task.sequence_num);
  const uint64_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  return ((sequence << 32) | address) ^ trace_event::PerProcessFlowIdSeed();
}

void TaskAnnotator::EmitTaskLocation(trace_event::EventContext& context,
                                     const PendingTask& task) const {
  // The event carries an interned id in place of the location itself.
  const uint64_t iid = context.InternSourceLocation(task.posted_from);
  context.event().AppendNested(trace_event::kTrackEventTaskExecution,
                               [&](trace_event::TracedProto task_execution) {
                                 task_execution.AppendVarInt(kTaskExecutionPostedFromIid, iid);
                               });
}

void TaskAnnotator::MaybeEmitDelayAndPolicy(trace_event::EventContext& context,
                                            const PendingTask& task) const {
  // A null run time means the task was posted without a delay, so neither field is written.
  if (task.delayed_run_time.is_null()) return;
  // This is the delay asked for, not the lateness of the run: queued at 1,000 and due at 6,000
  // microseconds gives 5,000.
  const TimeSpan delay = task.delayed_run_time - task.queue_time;
  context.event().AppendNested(
      kTrackEventTaskAnnotator, [&](trace_event::TracedProto annotator) {
        annotator.AppendVarInt(kTaskAnnotatorDelayUs,
                               static_cast<uint64_t>(delay.InMicroseconds()));
        annotator.AppendVarInt(kTaskAnnotatorDelayPolicy,
                               static_cast<uint64_t>(task.delay_policy));
      });
}

void TaskAnnotator::EmitTaskFlow(trace_event::EventContext& context,
                                 const PendingTask& task) const {
  if (!TRACE_EVENT_CATEGORY_ENABLED("toplevel.flow")) return;
  // The same id that WillQueueTask began the flow with, which links the run event to the post.
  context.AddFlow(GetTaskTraceID(task));
}

void TaskAnnotator::MaybeEmitIPCHash(trace_event::EventContext& context,
                                     const PendingTask& task) const {
  if (!TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-toplevel.ipc")) return;
  context.event().AppendNested(kTrackEventTaskAnnotator, [&](trace_event::TracedProto annotator) {
    annotator.AppendVarInt(kTaskAnnotatorIpcHash, task.ipc_hash);
  });
}

const PendingTask* TaskAnnotator::CurrentTaskForThread() { return g_current_pending_task.Get(); }

TaskAnnotator::LongTaskTracker* TaskAnnotator::CurrentLongTaskTrackerForThread() {
  return g_current_long_task_tracker.Get();
}

void TaskAnnotator::SetTaskRunObserver(TaskRunObserver observer) {
  // Pairs with the acquire load in RunTask, so a thread that sees the pointer also sees what was
  // written before it was set. A run that has already loaded the old observer may still call it
  // after this returns.
  g_task_run_observer.store(observer, std::memory_order_release);
}

TaskAnnotator::LongTaskTracker::LongTaskTracker(const TickSource* tick_clock,
                                                PendingTask& pending_task,
                                                TaskAnnotator* task_annotator)
    : previous_tracker_(g_current_long_task_tracker.Get()),
      tick_clock_(tick_clock),
      pending_task_(pending_task),
      task_annotator_(task_annotator) {
  g_current_long_task_tracker.Set(this);
  // The category is read once and remembered, so switching it on during the task cannot make the
  // destructor use a start time that was never taken. With it off, the clock is not read at all.
  is_tracing_ = TRACE_EVENT_CATEGORY_ENABLED("scheduler.long_tasks");
  if (is_tracing_) task_start_time_ = tick_clock_->NowTicks();
}

TaskAnnotator::LongTaskTracker::~LongTaskTracker() {
  if (is_tracing_) {
    // Taken before any event is written, so the cost of tracing is not counted as task time.
    task_end_time_ = tick_clock_->NowTicks();
    MaybeTraceInterestingTaskDetails();
    // The bound is inclusive: 4,000 microseconds gives a slice, 3,999 does not. The slice is
    // written afterwards with explicit times, because its length is known only now.
    if (task_end_time_ - task_start_time_ >= kLongTaskThreshold) {
      // Begin and end must name the same track to form one slice.
      const uint64_t track = AnnotatorThreadTrackUuid(task_annotator_.get());
      TRACE_EVENT_BEGIN_AT("scheduler.long_tasks", "LongTaskTracker", task_start_time_,
                           [&](trace_event::EventContext& context) {
                             context.SetTrack(track);
                             // Reads the task after its run, so the PendingTask must outlive the
                             // tracker.
                             task_annotator_->EmitTaskLocation(context, pending_task_);
                             EmitReceivedIPCDetails(context);
                           });
      TRACE_EVENT_END_AT("scheduler.long_tasks", task_end_time_,
                         [&](trace_event::EventContext& context) { context.SetTrack(track); });
    }
  }
  g_current_long_task_tracker.Set(previous_tracker_.get());
}

void TaskAnnotator::LongTaskTracker::MaybeTraceInterestingTaskDetails() {
  if (!is_interesting_task_ || !ipc_interface_name_) return;
  const uint64_t track = AnnotatorThreadTrackUuid(task_annotator_.get());
  // The flow joins the event at queue_time to the start of processing, where it terminates, so the
  // link spans the time spent waiting.
  const uint64_t flow_id = task_annotator_->GetTaskTraceID(pending_task_);
  TRACE_EVENT_INSTANT_AT("scheduler.long_tasks", "InterestingTask_QueueingTime",
                         pending_task_.queue_time, [&](trace_event::EventContext& context) {
                           context.SetTrack(track);
                           context.AddFlow(flow_id);
                         });
  TRACE_EVENT_BEGIN_AT("scheduler.long_tasks", "InterestingTask_ProcessingTime",
                       task_start_time_, [&](trace_event::EventContext& context) {
                         context.SetTrack(track);
                         context.AddTerminatingFlow(flow_id);
                         EmitReceivedIPCDetails(context);
                       });
  TRACE_EVENT_END_AT("scheduler.long_tasks", task_end_time_,
                     [&](trace_event::EventContext& context) { context.SetTrack(track); });
}

void TaskAnnotator::LongTaskTracker::EmitReceivedIPCDetails(trace_event::EventContext& context) {
  // The message is written only when name, hash and method are all present; a partial set gives
  // nothing.
  if (!ipc_interface_name_ || !ipc_hash_ || !ipc_method_info_) return;
  // Interning may yield no id; the message then goes out without the method field.
  const std::optional<uint64_t> method_iid = trace_event::InternUnsymbolizedLocation(
      context, reinterpret_cast<uintptr_t>(ipc_method_info_));
  context.event().AppendNested(
      kTrackEventIpcMessageInfo, [&](trace_event::TracedProto ipc) {
        ipc.AppendString(kIpcMessageInfoInterfaceName, ipc_interface_name_);
        ipc.AppendVarInt(kIpcMessageInfoHash, ipc_hash_);
        ipc.AppendBool(kIpcMessageInfoIsResponse, is_response_);
        if (method_iid) ipc.AppendVarInt(kIpcMessageInfoMethodIid, *method_iid);
      });
}

}  // namespace base
