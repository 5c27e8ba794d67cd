// TaskContextStack: the calling thread's stack of task context names for
// heap profiling, with the thread's name. It is kept only while context
// capture is on, and nothing in this process turns capture on: every thread
// has none and ForCurrentThread answers null.
#ifndef BASE_PROFILER_TASK_CONTEXT_STACK_H_
#define BASE_PROFILER_TASK_CONTEXT_STACK_H_

namespace base {

class TaskContextStack {
 public:
  // The calling thread's stack, or null.
  static TaskContextStack* ForCurrentThread() { return nullptr; }

  // Keeps a non-null thread name (a string that lives for the process).
  void SetThreadName(const char* name) {
    if (name) thread_name_ = name;
  }

 private:
  const char* thread_name_ = nullptr;
};

}  // namespace base

#endif  // BASE_PROFILER_TASK_CONTEXT_STACK_H_
