// Thread: a named operating-system thread that owns a task loop.
//
//   Thread io_thread("Vyro IPC");
//   io_thread.StartWithOptions(Thread::Options(MessagePumpType::kIo, 0));
//   RefPtr<SingleThreadTaskRunner> runner = io_thread.task_runner();
//   runner->PostTask(FROM_HERE, std::move(task));   // any thread
//   ...
//   io_thread.Stop();   // or destroy it: runs what is ready, then joins
//
// The loop is a sequence manager with one default task queue, bound on the
// new thread to a message pump of the chosen type and run by one RunLoop
// until the thread is asked to stop. StartWithOptions makes the manager and
// its queue on the calling thread, unbound, so the thread's task runner
// accepts posts before the new thread has even started; those tasks run
// once its loop runs. On the new thread, ThreadMain names the thread, makes
// the pump and binds the manager (the pump, its completion port or window,
// and the thread's current default runner all belong to the new thread),
// enters a COM apartment when asked, and runs the loop. When the loop ends
// the delegate is destroyed there, and with it the manager, its queues, its
// controller and its pump; the thread's destruction observers are told
// then, after the queues stopped accepting posts.
//
// Stopping. StopSoon posts a task that quits the loop when it is next
// idle, so every task and IO completion that is ready runs first, and a
// delayed task that is not yet due does not. Stop does that and joins the
// thread; afterwards the Thread has no delegate and no handle, so a second
// Stop and the destructor do nothing more. Stop on the thread itself would
// wait for itself forever: it stops the process instead. A Thread that was
// never started, or whose start failed, joins nothing.
//
// Threading. StartWithOptions, Stop and the destructor belong to the
// owning thread and are serialised by `start_lock_`. StopSoon and
// task_runner() may be called from any thread; the new thread clears the
// delegate when it destroys it, under `delegate_lock_`, so a late StopSoon
// finds no delegate (or a runner whose posts are refused) and never a
// destroyed one. The Thread must outlive its platform thread: a joinable
// one is joined by the destructor at the latest; a non-joinable one is
// never joined, and its owner must keep the Thread alive until it ends.
//
// Subclasses may override Init (before the loop), Run (the loop itself)
// and CleanUp (after it); here they do nothing beyond running the loop.
#ifndef BASE_TASK_THREAD_H_
#define BASE_TASK_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/message_pump.h"
#include "base/task/message_pump_type.h"
#include "base/thread_annotations.h"
#include "base/threading/platform_thread.h"

namespace base {

class RunLoop;
class SingleThreadTaskRunner;

class Thread : public PlatformThreadDelegate {
 public:
  // What owns a started thread's task loop: made on the starting thread,
  // bound on the new thread, destroyed there when the loop has ended.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The runner through which other threads post to the loop. Any thread.
    virtual RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;
    // On the new thread, before its loop runs.
    virtual void BindToCurrentThread() = 0;
  };

  // Makes the pump of a custom delegate-less thread, once, on the new
  // thread.
  using MessagePumpFactory = RepeatingCallback<std::unique_ptr<MessagePump>()>;

  // The start settings. Move-only; a moved-from Options is marked so and
  // holds nothing.
  struct Options {
    // No delegate, no factory, thread type kNormalDefault, joinable.
    Options(MessagePumpType message_pump_type, size_t stack_size);
    Options(Options&& other) noexcept;
    Options& operator=(Options&& other) noexcept;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    // Deletes a delegate that was not taken.
    ~Options();

    MessagePumpType message_pump_type = MessagePumpType::kDefault;
    // Given: the thread runs this delegate's loop and the other loop
    // settings are not used.
    std::unique_ptr<Delegate> delegate;
    // Given (and no delegate): the pump comes from here, and the sequence
    // manager is made for pump type 2 (custom).
    MessagePumpFactory message_pump_factory;
    // 0: the executable's default.
    size_t stack_size = 0;
    ThreadType thread_type = ThreadType::kNormalDefault;
    bool joinable = true;
    bool moved_from = false;
  };

  // The COM apartment a thread holds while its loop runs.
  enum class ComMode : int32_t {
    kNone = 0,
    kSingleThreaded = 1,
    kMultiThreaded = 2,
  };

  explicit Thread(std::string name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stop(), then everything else goes.
  ~Thread() override;

  // Makes the delegate (see Options), then starts the platform thread.
  // False when the system refuses the thread: nothing runs, and the
  // delegate stays (its runner accepts posts that never run) until the next
  // start or the destruction.
  bool StartWithOptions(Options&& options);

  // Posts the quit-when-idle task, once per start; nothing without a
  // delegate. Any thread.
  void StopSoon();

  // StopSoon, then joins a joinable thread and forgets its handle. Stops
  // the process when called on the thread itself.
  void Stop();

  // The loop's default task runner, null when the Thread has no delegate
  // (never started, or stopped). Any thread.
  RefPtr<SingleThreadTaskRunner> task_runner() const;

  // Only before StartWithOptions.
  void set_com_mode(ComMode com_mode) { com_mode_ = com_mode; }

  const std::string& thread_name() const { return name_; }

  // The platform thread's id while there is a handle to it, else 0.
  PlatformThreadId GetThreadIdForTesting() const;

 protected:
  virtual void Init() {}
  // Runs `run_loop` until it quits.
  virtual void Run(RunLoop* run_loop);
  virtual void CleanUp() {}

 private:
  // PlatformThreadDelegate: the new thread's whole life.
  void ThreadMain() override;

  // The task StopSoon posts: on the thread, ends its run loop when idle.
  void QuitRunLoopWhenIdle();

  ComMode com_mode_ = ComMode::kNone;
  bool joinable_ = true;
  // Set by StopSoon, cleared when Stop has joined and by the next start.
  bool stopping_ GUARDED_BY(delegate_lock_) = false;
  PlatformThreadHandle thread_;
  Lock start_lock_;
  // Guards the delegate against the new thread's destruction of it, and
  // `stopping_`. Never held while calling out, except into the delegate's
  // GetDefaultTaskRunner.
  mutable Lock delegate_lock_;
  std::unique_ptr<Delegate> delegate_ GUARDED_BY(delegate_lock_);
  // The run loop the new thread runs; touched only there.
  RunLoop* run_loop_ = nullptr;
  const std::string name_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_H_
