#include "base/task/task_annotator.h"

#include <atomic>
#include <utility>

#include "base/check.h"
#include "base/threading/thread_local_pointer.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constinit ThreadLocalPointer<PendingTask> g_current_pending_task;
constinit ThreadLocalPointer<const TaskAnnotator::IpcContext> g_current_ipc_context;
constinit ThreadLocalPointer<TaskAnnotator::LongTaskTracker> g_current_long_task_tracker;

constinit std::atomic<TaskAnnotator::TaskRunObserver> g_task_run_observer{nullptr};

// Keeps a stack object alive and written in full up to this point, so that
// a crash dump of a crash inside the task shows it.
template <typename T>
void KeepOnStack(const T* object) {
  __asm__ volatile("" : : "r"(object) : "memory");
}

}  // namespace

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

  if (const IpcContext* ipc_context = g_current_ipc_context.Get()) {
    pending_task->ipc_interface_name = ipc_context->ipc_interface_name;
    pending_task->ipc_hash = ipc_context->ipc_hash;
  }

  const PendingTask* parent = g_current_pending_task.Get();
  if (!parent) return;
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
  volatile int64_t desired_execution_seconds =
      desired.is_inf() ? desired.ToMicroseconds() : desired.ToMicroseconds() / 1000000;
  KeepOnStack(stack_record);
  KeepOnStack(&desired_execution_seconds);

  PendingTask* previous_pending_task = g_current_pending_task.Get();
  g_current_pending_task.Set(&pending_task);

  if (TaskRunObserver observer = g_task_run_observer.load(std::memory_order_acquire)) {
    observer(pending_task);
  }

  CHECK(pending_task.task) << "a task to run has no closure";
  OnceClosure task = std::move(pending_task.task);
  std::move(task).Run();

  g_current_pending_task.Set(previous_pending_task);
  for (volatile uint64_t& word : stack_record) word = 0;
  desired_execution_seconds = 0;
  KeepOnStack(stack_record);
}

uint64_t TaskAnnotator::GetTaskTraceID(const PendingTask& task) const {
  const uint64_t sequence = static_cast<uint32_t>(task.sequence_num);
  const uint64_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  return ((sequence << 32) | address) ^ trace_event::PerProcessFlowIdSeed();
}

void TaskAnnotator::EmitTaskLocation(trace_event::EventContext& /*context*/,
                                     const PendingTask& /*task*/) const {}

void TaskAnnotator::MaybeEmitDelayAndPolicy(trace_event::EventContext& /*context*/,
                                            const PendingTask& /*task*/) const {}

void TaskAnnotator::EmitTaskFlow(trace_event::EventContext& /*context*/,
                                 const PendingTask& /*task*/) const {}

void TaskAnnotator::MaybeEmitIPCHash(trace_event::EventContext& /*context*/,
                                     const PendingTask& /*task*/) const {}

const PendingTask* TaskAnnotator::CurrentTaskForThread() { return g_current_pending_task.Get(); }

TaskAnnotator::LongTaskTracker* TaskAnnotator::CurrentLongTaskTrackerForThread() {
  return g_current_long_task_tracker.Get();
}

void TaskAnnotator::SetTaskRunObserver(TaskRunObserver observer) {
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
  is_tracing_ = TRACE_EVENT_CATEGORY_ENABLED("scheduler.long_tasks");
  if (is_tracing_) task_start_time_ = tick_clock_->NowTicks();
}

TaskAnnotator::LongTaskTracker::~LongTaskTracker() {
  if (is_tracing_) {
    task_end_time_ = tick_clock_->NowTicks();
    MaybeTraceInterestingTaskDetails();
  }
  g_current_long_task_tracker.Set(previous_tracker_.get());
}

void TaskAnnotator::LongTaskTracker::MaybeTraceInterestingTaskDetails() {}

void TaskAnnotator::LongTaskTracker::EmitReceivedIPCDetails(
    trace_event::EventContext& /*context*/) {}

}  // namespace base
