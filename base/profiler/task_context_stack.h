// TaskContextStack: the calling thread's stack of task context names, for
// heap profiling: what the thread is running, innermost last, with the
// thread's name.
//
// Stacks are kept only while context capture is on, a process-wide switch
// that nothing in the library turns on: with capture off every thread has
// none and ForCurrentThread answers null.
//
//   if (TaskContextStack* stack = TaskContextStack::ForCurrentThread()) {
//     stack->Push("SequenceManager RunTask");
//     ... run the task ...
//     stack->Pop("SequenceManager RunTask");
//   }
//
// The stack starts with "UntrackedTask", which is never popped, and holds
// at most 16 names; a push beyond that is reported as unreachable code and
// ignored. Names are static strings, stored by pointer. The record lives in
// a thread-local slot, is made on the thread's first request and is freed
// when the thread ends. While it is being made the thread gets null, so
// that allocations made on the way (which a heap profiler may see) do not
// ask for it again. Only its own thread uses a stack.
#ifndef BASE_PROFILER_TASK_CONTEXT_STACK_H_
#define BASE_PROFILER_TASK_CONTEXT_STACK_H_

#include <cstddef>

namespace base {

class TaskContextStack {
 public:
  static constexpr size_t kMaxNames = 16;
  static constexpr char kUntrackedTask[] = "UntrackedTask";

  // The calling thread's stack, made on first use; null while capture is
  // off, and while it is being made.
  static TaskContextStack* ForCurrentThread();

  // The capture switch (off at start). Stacks made while it was on stay
  // with their threads but are no longer handed out once it is off.
  static bool IsCaptureEnabled();
  static void SetCaptureEnabled(bool enabled);

  TaskContextStack(const TaskContextStack&) = delete;
  TaskContextStack& operator=(const TaskContextStack&) = delete;

  void Push(const char* name);
  // Removes the innermost name, unless only "UntrackedTask" is left.
  void Pop(const char* name);

  // Stores the thread's name; null is ignored.
  void SetThreadName(const char* name);
  const char* thread_name() const { return thread_name_; }

  size_t size() const { return count_; }
  const char* name(size_t index) const { return names_[index]; }
  const char* top() const { return names_[count_ - 1]; }

 private:
  friend void DestroyTaskContextStack(void* data);
  TaskContextStack();
  ~TaskContextStack() = default;

  const char* thread_name_ = nullptr;
  const char* names_[kMaxNames] = {};
  size_t count_ = 1;
};

}  // namespace base

#endif  // BASE_PROFILER_TASK_CONTEXT_STACK_H_
