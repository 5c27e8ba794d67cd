// SequencedTaskRunner: a task runner whose tasks run one at a time, in
// posting order among tasks of the same delay, on one sequence; and the
// thread-local current default through which code finds the runner of the
// sequence it runs on.
//
//   SequencedTaskRunner::GetCurrentDefault()->PostTask(FROM_HERE, std::move(task));
//
//   {
//     SequencedTaskRunner::CurrentDefaultScope scope(runner);
//     ... GetCurrentDefault() is `runner` here ...
//   }
//
// Current default. Each thread has a chain of live scopes; its head is the
// innermost one. GetCurrentDefault returns the head's runner and stops the
// process when there is no head or the head holds no runner (the caller
// assumed it runs on a sequence with a default runner). A strict scope stops
// the process when it would hide a head that holds a runner (a sequence has
// one current default); a lenient one replaces any head and may hold null.
// Scopes live on their thread's stack (or inside the object that runs the
// sequence) and must end in reverse order of opening; ending one that is
// not the head stops the process. The chain is touched only by its thread.
//
// Posting and RunsTasksInCurrentSequence may be called from any thread.
#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_H_

#include "base/allocator/guarded_ptr.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delay_policy.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/task_runner.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

// Selects the lenient form of a current-default scope.
struct LenientCurrentDefault {
  explicit constexpr LenientCurrentDefault() = default;
};
inline constexpr LenientCurrentDefault kLenientCurrentDefault{};

class SequencedTaskRunner : public TaskRunner {
 public:
  class CurrentDefaultScope {
   public:
    // Strict: stops the process when the current head holds a runner.
    explicit CurrentDefaultScope(RefPtr<SequencedTaskRunner> task_runner);
    // Lenient: replaces any head; `task_runner` may be null.
    CurrentDefaultScope(RefPtr<SequencedTaskRunner> task_runner, LenientCurrentDefault);
    CurrentDefaultScope(const CurrentDefaultScope&) = delete;
    CurrentDefaultScope& operator=(const CurrentDefaultScope&) = delete;
    // Puts the previous head back.
    ~CurrentDefaultScope();

   private:
    friend class SequencedTaskRunner;

    RefPtr<SequencedTaskRunner> task_runner_;
    GuardedPtr<CurrentDefaultScope> previous_;
  };

  // As PostDelayedTask, but the task never runs inside a nested run loop.
  virtual bool PostNonNestableDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                          TimeSpan delay) = 0;
  // Delayed posts whose handle cancels the task when it is cancelled or
  // destroyed; a refused post gives an empty handle.
  virtual DelayedTaskHandle PostCancelableDelayedTask(const SourceLocation& from_here,
                                                      OnceClosure task, TimeSpan delay) = 0;
  virtual DelayedTaskHandle PostCancelableDelayedTaskAt(const SourceLocation& from_here,
                                                        OnceClosure task,
                                                        TickTime delayed_run_time,
                                                        DelayPolicy delay_policy) = 0;
  // A post due at an absolute time (0: immediate).
  virtual bool PostDelayedTaskAt(const SourceLocation& from_here, OnceClosure task,
                                 TickTime delayed_run_time, DelayPolicy delay_policy) = 0;
  // Runs the task at once on the calling thread when the sequence is idle
  // and allows it, else posts it.
  virtual bool RunOrPostTask(const SourceLocation& from_here, OnceClosure task) = 0;
  // Whether the calling thread is running this sequence now.
  virtual bool RunsTasksInCurrentSequence() const = 0;
  // Posts, without nesting, a task that calls deleter(object) on the
  // sequence: how an object is destroyed or released where it lives.
  virtual bool DeleteOrReleaseSoon(const SourceLocation& from_here,
                                   void (*deleter)(const void*), const void* object) = 0;

  // The runner of the head of the calling thread's sequenced chain.
  static const RefPtr<SequencedTaskRunner>& GetCurrentDefault();

 protected:
  SequencedTaskRunner() = default;
  ~SequencedTaskRunner() override = default;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_H_
