/*
 * Drives a thread's task loop for RunLoop objects, with the active runs of a thread kept as a
 * stack in its delegate. Run pushes the run loop in BeforeRun, blocks in the delegate's Run and
 * pops it in AfterRun. A quit is passed to the delegate only while its run loop is on top of the
 * stack; otherwise it waits in quit_called_ until the runs above have been popped. The delegate
 * must be bound before a RunLoop is constructed on the thread, because the constructor reads the
 * slot once and BeforeRun checks the result.
 */
#include "base/task/run_loop.h"

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread_local_pointer.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constinit ThreadLocalPointer<RunLoop::Delegate> g_current_delegate;

// Flow flags of the run loop's legacy events: its flow goes on through a
// quit request, and ends where the run ends.
constexpr uint32_t kFlowInAndOut =
    trace_event::kTraceEventFlagFlowIn | trace_event::kTraceEventFlagFlowOut;
constexpr uint32_t kFlowIn = trace_event::kTraceEventFlagFlowIn;

// The run loop's address serves as the flow id, which ties the quit request, the idle exit and the
// end of the same run together in the trace. When the category is off, the mask is 0 and nothing
// is emitted.
void TraceRunLoopFlow(const char* name, uint32_t flags, const RunLoop* run_loop) {
  if (const uint8_t instances = TRACE_EVENT_CATEGORY_INSTANCES("toplevel.flow")) {
    trace_event::TraceLegacyPhaseEvent(instances, trace_event::CategoryIndex("toplevel.flow"),
                                       name, trace_event::EventType::kSliceBegin, 'B', flags,
                                       reinterpret_cast<uintptr_t>(run_loop));
  }
}

}  // namespace

// RunLoop::Delegate ------------------------------------------------------------

RunLoop::Delegate::Delegate() = default;

RunLoop::Delegate::~Delegate() {
  // Only the thread the delegate is bound to has it in its slot.
  if (bound_ && g_current_delegate.Get() == this) g_current_delegate.Set(nullptr);
}

void RunLoop::Delegate::BindToCurrentThread() {
  g_current_delegate.Set(this);
  bound_ = true;
}

bool RunLoop::Delegate::ShouldQuitWhenIdle() {
  CHECK(!active_run_loops_.empty()) << "no run loop is running";
  // Only the innermost run loop is asked. An outer one that was told to quit when idle keeps its
  // flag, which counts once it is on top again.
  RunLoop* innermost = active_run_loops_.back().get();
  if (!innermost->quit_when_idle_) return false;
  TraceRunLoopFlow("RunLoop_ExitedOnIdle", kFlowIn, innermost);
  return true;
}

void RunLoop::Delegate::AddNestingObserverToDelegate(NestingObserver* observer) {
  nesting_observers_.AddObserver(observer);
}

void RunLoop::Delegate::RemoveNestingObserverFromDelegate(NestingObserver* observer) {
  nesting_observers_.RemoveObserver(observer);
}

// RunLoop ----------------------------------------------------------------------

RunLoop::RunLoop(Type type)
    : delegate_(g_current_delegate.Get()),
      type_(type),
      origin_task_runner_(SingleThreadTaskRunner::GetCurrentDefault()) {}

RunLoop::~RunLoop() = default;

void RunLoop::Run(const SourceLocation& location) {
  TRACE_EVENT("test", "RunLoop::Run", "location", location);
  if (!BeforeRun()) return;
  // BeforeRun has already pushed this run loop, so a size of 1 means the outermost run, which runs
  // application tasks whatever its type. A nested kDefault run sees 2 or more and passes false.
  const bool application_tasks_allowed =
      delegate_->active_run_loops_.size() == 1 || type_ == Type::kNestableTasksAllowed;
  delegate_->Run(application_tasks_allowed);
  AfterRun();
}

void RunLoop::Quit() {
  if (!IsOnOriginThread()) {
    // The posted task holds the run loop weakly: when the run loop is gone
    // by the time it runs on the origin thread, it does nothing.
    origin_task_runner_->PostTask(
        FIXED_LOCATION("Quit", "..\\..\\base\\run_loop.cc", 160),
        BindOnce(&RunLoop::Quit, weak_factory_.GetWeakPointer()));
    return;
  }
  TraceRunLoopFlow("RunLoop::Quit", kFlowInAndOut, this);
  quit_called_ = true;
  if (running_) {
    CHECK(!delegate_->active_run_loops_.empty()) << "a running run loop is not on the stack";
    // While a nested run is on top, calling the delegate for an outer run loop would end the wrong
    // run. The nested run's AfterRun acts on the outer quit_called_ instead.
    if (delegate_->active_run_loops_.back().get() == this) delegate_->Quit();
  }
}

// Sets a flag without calling the delegate. The flag takes effect when the delegate next asks
// ShouldQuitWhenIdle, so it can also be set before Run.
void RunLoop::QuitWhenIdle() {
  if (!IsOnOriginThread()) {
    origin_task_runner_->PostTask(
        FIXED_LOCATION("QuitWhenIdle", "..\\..\\base\\run_loop.cc", 186),
        BindOnce(&RunLoop::QuitWhenIdle, weak_factory_.GetWeakPointer()));
    return;
  }
  TraceRunLoopFlow("RunLoop::QuitWhenIdle", kFlowInAndOut, this);
  quit_when_idle_ = true;
}

// static
bool RunLoop::IsNestedOnCurrentThread() {
  const Delegate* delegate = g_current_delegate.Get();
  return delegate && delegate->active_run_loops_.size() > 1;
}

// static
void RunLoop::AddNestingObserverOnCurrentThread(NestingObserver* observer) {
  Delegate* delegate = g_current_delegate.Get();
  CHECK(delegate) << "the thread has no run loop delegate";
  delegate->AddNestingObserverToDelegate(observer);
}

// static
void RunLoop::RemoveNestingObserverOnCurrentThread(NestingObserver* observer) {
  Delegate* delegate = g_current_delegate.Get();
  CHECK(delegate) << "the thread has no run loop delegate";
  delegate->RemoveNestingObserverFromDelegate(observer);
}

bool RunLoop::BeforeRun() {
  CHECK(delegate_) << "the thread has no run loop delegate";
  if (quit_called_) {
    TraceRunLoopFlow("RunLoop_ExitedEarly", kFlowIn, this);
    return false;
  }
  delegate_->active_run_loops_.push_back(this);
  if (delegate_->active_run_loops_.size() > 1) {
    for (NestingObserver& observer : delegate_->nesting_observers_) {
      observer.OnBeginNestedRunLoop();
    }
    if (type_ == Type::kNestableTasksAllowed) delegate_->EnsureWorkScheduled();
  }
  running_ = true;
  return true;
}

void RunLoop::AfterRun() {
  running_ = false;
  TraceRunLoopFlow("RunLoop_Exited", kFlowIn, this);
  CHECK(!delegate_->active_run_loops_.empty()) << "no run loop is running";
  // Popped before the observers are told, so IsNestedOnCurrentThread already describes the
  // enclosing run when they ask.
  delegate_->active_run_loops_.pop_back();
  if (delegate_->active_run_loops_.empty()) return;
  for (NestingObserver& observer : delegate_->nesting_observers_) {
    observer.OnExitNestedRunLoop();
  }
  // A quit asked for the enclosing run loop while this one ran.
  if (delegate_->active_run_loops_.back()->quit_called_) delegate_->Quit();
}

bool RunLoop::IsOnOriginThread() const { return origin_task_runner_->RunsTasksInCurrentSequence(); }

}  // namespace base
