// RunLoop: one run of the calling thread's task loop.
//
//   RunLoop run_loop;
//   runner->PostTask(FROM_HERE, BindOnce(&Work));
//   ... some task, on any thread, calls run_loop.QuitWhenIdle() ...
//   run_loop.Run(FROM_HERE);   // returns once every ready task has run
//
// Run blocks the thread and runs its tasks until the run loop is quit:
// Quit ends the run after the current task; QuitWhenIdle ends it at the
// first moment the thread has nothing left to do (and stays in force for
// the rest of the run). A run loop is run once; one quit before Run makes
// Run return at once.
//
// Run loops nest: a task may run another RunLoop on the same thread. The
// thread's RunLoop::Delegate (its thread controller) keeps the stack of
// active run loops, tells nesting observers when a nested run starts and
// ends, and decides whether a nested run may run application tasks: a
// nested kDefault run runs none, a nested kNestableTasksAllowed run does.
// A Quit asked for an outer run loop while a nested one runs takes effect
// when the nested run ends.
//
// Threading: a RunLoop lives on the stack of the thread that runs it and is
// used only there, except that Quit and QuitWhenIdle may be called from any
// thread while the RunLoop exists. From another thread they post to the
// run loop's own task runner a task that holds a weak reference to it, so a
// quit that arrives after the run loop has gone does nothing.
//
// Constructing a RunLoop on a thread without a current default task runner
// stops the process.
#ifndef BASE_TASK_RUN_LOOP_H_
#define BASE_TASK_RUN_LOOP_H_

#include <cstdint>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/observer_list.h"

namespace base {

class SingleThreadTaskRunner;

class RunLoop {
 public:
  enum class Type : int32_t {
    // A nested run of this type runs no application tasks.
    kDefault = 0,
    // A nested run of this type runs them.
    kNestableTasksAllowed = 1,
  };

  // Told, on the thread, when a nested run loop starts and ends.
  class NestingObserver {
   public:
    virtual void OnBeginNestedRunLoop() = 0;
    virtual void OnExitNestedRunLoop() = 0;

   protected:
    virtual ~NestingObserver() = default;
  };

  // The thread's task loop as RunLoop drives it; the thread controller
  // implements it. One delegate per thread, bound once, on that thread.
  class Delegate {
   public:
    Delegate();
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;
    // When it is still the current delegate of the calling thread, the
    // thread no longer has one.
    virtual ~Delegate();

    // Runs the thread's loop until Quit; `application_tasks_allowed` is
    // false for a nested kDefault run.
    virtual void Run(bool application_tasks_allowed) = 0;
    // Makes the innermost Run return.
    virtual void Quit() = 0;
    // Makes the loop look for work soon (a nestable nested run started).
    virtual void EnsureWorkScheduled() = 0;

   protected:
    // The delegate becomes the calling thread's delegate.
    void BindToCurrentThread();

    // Whether the innermost active run loop was asked to quit when idle.
    // Stops the process when no run loop is active.
    bool ShouldQuitWhenIdle();

    // On this delegate's nesting observers, as the static
    // Add/RemoveNestingObserverOnCurrentThread do on the thread's delegate.
    void AddNestingObserverToDelegate(NestingObserver* observer);
    void RemoveNestingObserverFromDelegate(NestingObserver* observer);

   private:
    friend class RunLoop;

    std::vector<GuardedPtr<RunLoop>> active_run_loops_;
    ObserverList<RunLoop::NestingObserver> nesting_observers_;
    bool bound_ = false;
  };

  explicit RunLoop(Type type = Type::kDefault);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Runs the thread's loop until this run loop is quit. `location` names
  // the caller in the trace.
  void Run(const SourceLocation& location = SourceLocation());

  // Any thread: ends the run after the current task (see the header
  // comment).
  void Quit();
  // Any thread: ends the run when the thread is next idle.
  void QuitWhenIdle();

  // Whether the calling thread has a delegate with more than one active
  // run loop.
  static bool IsNestedOnCurrentThread();
  // On the calling thread's delegate, which must exist. Adding an observer
  // twice is reported and ignored.
  static void AddNestingObserverOnCurrentThread(NestingObserver* observer);
  static void RemoveNestingObserverOnCurrentThread(NestingObserver* observer);

  Type type() const { return type_; }
  bool running() const { return running_; }

 private:
  // Pushes the run loop; false when it was quit before running.
  bool BeforeRun();
  // Pops it and lets a pending quit of the enclosing run loop take effect.
  void AfterRun();
  // Whether the calling thread runs the origin task runner's tasks.
  bool IsOnOriginThread() const;

  GuardedPtr<Delegate> delegate_;
  const Type type_;
  bool quit_called_ = false;
  bool running_ = false;
  bool quit_when_idle_ = false;
  RefPtr<SingleThreadTaskRunner> origin_task_runner_;
  WeakPointerFactory<RunLoop> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_TASK_RUN_LOOP_H_
