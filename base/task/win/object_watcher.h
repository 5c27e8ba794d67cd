// ObjectWatcher: waits for a Windows handle to become signaled and then
// calls a delegate back on the sequence that started the wait.
//
//   class Listener : public ObjectWatcherDelegate {
//     void Start() { watcher_.StartWatchingOnce(event_.get(), this, FROM_HERE); }
//     void OnObjectSignaled(HANDLE object) override { ... }
//     ObjectWatcher watcher_;
//   };
//
// StartWatchingOnce must run on a sequence with a current default task
// runner (SequencedTaskRunner::GetCurrentDefault). The wait itself runs on a
// system wait thread (RegisterWaitForSingleObject); when the object is
// signaled, that thread only posts a task, with the location given to the
// start, to the starting sequence's runner. The task calls the delegate's
// OnObjectSignaled(object) once, after the watch has ended, so the delegate
// may start a new watch or destroy the watcher from there. A watcher that
// was stopped or destroyed before the task runs is not called: the task
// then does nothing.
//
// States: idle (no wait registered) -> watching (StartWatchingOnce
// succeeded) -> signaled (the task is posted) -> idle again when the task
// runs, or at StopWatching. Starting a watch while one is registered stops
// the process.
//
// Every operation runs on the starting sequence. StopWatching waits until a
// wait callback that is running on the wait thread has finished, so the two
// never overlap, and destroying the watcher stops its watch. The delegate
// must outlive the watch.
#ifndef BASE_TASK_WIN_OBJECT_WATCHER_H_
#define BASE_TASK_WIN_OBJECT_WATCHER_H_

#include <windows.h>

#include <cstdint>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequenced_task_runner.h"

namespace base::win {

class ObjectWatcherDelegate {
 public:
  virtual ~ObjectWatcherDelegate() = default;
  // `object` is the handle that was watched.
  virtual void OnObjectSignaled(HANDLE object) = 0;
};

class ObjectWatcher {
 public:
  ObjectWatcher();
  ObjectWatcher(const ObjectWatcher&) = delete;
  ObjectWatcher& operator=(const ObjectWatcher&) = delete;
  // Stops a running watch.
  ~ObjectWatcher();

  // Watches `object` until it is signaled once; `from_here` is where the
  // delegate's task is posted from. False, leaving the watcher idle, when
  // the system refuses the wait.
  bool StartWatchingOnce(HANDLE object, ObjectWatcherDelegate* delegate,
                         const SourceLocation& from_here);

  // Cancels the watch: true when one was registered (its delegate will not
  // be called), false when the watcher was idle or the system refused to
  // end the wait (the watch is then kept).
  bool StopWatching();

  // Whether a wait is registered.
  bool IsWatching() const { return wait_object_ != nullptr; }

 private:
  bool StartWatchingInternal(HANDLE object, ObjectWatcherDelegate* delegate, bool run_once,
                             const SourceLocation& from_here);
  // Runs on the system wait thread.
  static void CALLBACK DoneWaiting(void* watcher, BOOLEAN timed_out);
  // The posted task, on the starting sequence.
  void Signal(ObjectWatcherDelegate* delegate);
  // Back to idle; weak pointers to the watcher are invalidated.
  void Reset();

  SourceLocation location_;
  RepeatingClosure callback_;
  HANDLE object_ = nullptr;
  // Null while idle.
  HANDLE wait_object_ = nullptr;
  RefPtr<SequencedTaskRunner> task_runner_;
  uint8_t run_once_ = 1;
  WeakPointerFactory<ObjectWatcher> weak_factory_{this};
};

namespace internal {

// The system calls behind every ObjectWatcher; tests replace them to reach
// the failure paths.
struct ObjectWatcherSystemCalls {
  BOOL(WINAPI* register_wait_for_single_object)(HANDLE* wait_object, HANDLE object,
                                                WAITORTIMERCALLBACK callback, void* context,
                                                ULONG milliseconds, ULONG flags);
  BOOL(WINAPI* unregister_wait_ex)(HANDLE wait_object, HANDLE completion_event);
};

// Installs `calls` (null restores the system's) and returns the previous
// set. Tests only, while no watcher is in use on another thread.
const ObjectWatcherSystemCalls* SetObjectWatcherSystemCallsForTesting(
    const ObjectWatcherSystemCalls* calls);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_TASK_WIN_OBJECT_WATCHER_H_
