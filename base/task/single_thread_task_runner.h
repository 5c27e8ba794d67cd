// SingleThreadTaskRunner: a sequenced task runner whose tasks all run on one
// thread; and the thread-local current default of the calling thread.
//
//   SingleThreadTaskRunner::GetCurrentDefault()->PostTask(FROM_HERE, std::move(task));
//
// The single-thread chain works like the sequenced one
// (sequenced_task_runner.h), and a single-thread scope is also the current
// sequenced default: it embeds a lenient sequenced scope for the same
// runner, and ending it restores both chains. A lenient single-thread scope
// with a null runner hides the thread's defaults from both lookups.
//
// GetCurrentDefault without a runner at the head of the chain stops the
// process; so does a strict scope over a head that holds a runner, and
// ending scopes out of order. Scopes and lookups touch only the calling
// thread's chains; posting and BelongsToCurrentThread work from any thread.
#ifndef BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_
#define BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class SingleThreadTaskRunner : public SequencedTaskRunner {
 public:
  class CurrentDefaultScope {
   public:
    // Strict: stops the process when the single-thread head holds a
    // runner.
    explicit CurrentDefaultScope(RefPtr<SingleThreadTaskRunner> task_runner);
    // Lenient: replaces any head; `task_runner` may be null.
    CurrentDefaultScope(RefPtr<SingleThreadTaskRunner> task_runner, LenientCurrentDefault);
    CurrentDefaultScope(const CurrentDefaultScope&) = delete;
    CurrentDefaultScope& operator=(const CurrentDefaultScope&) = delete;
    // Puts the previous single-thread head back, then (the embedded
    // scope's end) the previous sequenced head.
    ~CurrentDefaultScope();

   private:
    friend class SingleThreadTaskRunner;

    RefPtr<SingleThreadTaskRunner> task_runner_;
    GuardedPtr<CurrentDefaultScope> previous_;
    SequencedTaskRunner::CurrentDefaultScope sequenced_scope_;
  };

  // Whether the calling thread is the runner's thread.
  virtual bool BelongsToCurrentThread() const = 0;

  // The runner of the head of the calling thread's single-thread chain.
  static const RefPtr<SingleThreadTaskRunner>& GetCurrentDefault();

 protected:
  SingleThreadTaskRunner() = default;
  ~SingleThreadTaskRunner() override = default;
};

}  // namespace base

#endif  // BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_
