/*
 * Turns the signal of a Windows handle into a task on the sequence that began the watch.
 * StartWatchingInternal fills the fields and registers DoneWaiting, which posts callback_ from the
 * wait thread; Signal then ends a one-shot watch before calling the delegate. The fields shared
 * with the wait thread have no lock: they are set before registration, and StopWatching clears
 * them only after waiting for a running callback.
 */
#include "base/task/win/object_watcher.h"

#include <atomic>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/threading/scoped_allow_base_sync_primitives.h"

namespace base::win {

namespace {

// Null selects the real Windows functions. The table is held by pointer, not copied, so it must
// outlive its installation.
constinit std::atomic<const internal::ObjectWatcherSystemCalls*> g_system_calls_for_testing{
    nullptr};

BOOL SystemRegisterWait(HANDLE* wait_object, HANDLE object, WAITORTIMERCALLBACK callback,
                  void* context, ULONG milliseconds, ULONG flags) {
  // Acquire pairs with the exchange that installs the table, so its function pointers are visible
  // here.
  const internal::ObjectWatcherSystemCalls* calls =
      g_system_calls_for_testing.load(std::memory_order_acquire);
  auto* function =
      calls ? calls->register_wait_for_single_object : &::RegisterWaitForSingleObject;
  return function(wait_object, object, callback, context, milliseconds, flags);
}

BOOL SystemUnregisterWait(HANDLE wait_object, HANDLE completion_event) {
  const internal::ObjectWatcherSystemCalls* calls =
      g_system_calls_for_testing.load(std::memory_order_acquire);
  auto* function = calls ? calls->unregister_wait_ex : &::UnregisterWaitEx;
  return function(wait_object, completion_event);
}

}  // namespace

ObjectWatcher::ObjectWatcher() = default;

ObjectWatcher::~ObjectWatcher() { StopWatching(); }

bool ObjectWatcher::StartWatchingOnce(HANDLE object, ObjectWatcherDelegate* delegate,
                                      const SourceLocation& from_here) {
  return StartWatchingInternal(object, delegate, /*run_once=*/true, from_here);
}

bool ObjectWatcher::StartWatchingInternal(HANDLE object, ObjectWatcherDelegate* delegate,
                                          bool run_once, const SourceLocation& from_here) {
  // A second registration would leave the first one calling into this
  // watcher after it is gone.
  CHECK(!wait_object_) << "the watcher is already watching";

  // Everything DoneWaiting uses is set before registering, since an already signaled object can
  // fire on the wait thread before SystemRegisterWait returns.
  location_ = from_here;
  task_runner_ = SequencedTaskRunner::GetCurrentDefault();
  run_once_ = run_once ? 1 : 0;
  object_ = object;
  callback_ = BindRepeating(&ObjectWatcher::Signal, weak_factory_.GetWeakPointer(), delegate);

  ULONG flags = WT_EXECUTEINWAITTHREAD;
  // Without this flag an object that stays signaled, such as a manual-reset event, would fire
  // repeatedly, and DoneWaiting would find callback_ already moved out.
  if (run_once) flags |= WT_EXECUTEONLYONCE;
  HANDLE wait_object = nullptr;
  if (!SystemRegisterWait(&wait_object, object, &ObjectWatcher::DoneWaiting, this, INFINITE,
                          flags)) {
    Reset();
    return false;
  }
  wait_object_ = wait_object;
  return true;
}

bool ObjectWatcher::StopWatching() {
  if (!wait_object_) return false;

  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FIXED_LOCATION(
        "StopWatching", "..\\..\\base\\win\\object_watcher.cc", 48));
    WaitableEvent callbacks_done(WaitableEventResetPolicy::kManual,
                                 WaitableEventInitialState::kNotSignaled);
    // ERROR_IO_PENDING means a callback is still running; the system signals callbacks_done once
    // it returns. Any other error leaves the fields untouched, so IsWatching stays true.
    if (!SystemUnregisterWait(wait_object_, callbacks_done.handle()) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    // A wait callback that is running finishes before the fields go.
    callbacks_done.Wait();
  }

  Reset();
  return true;
}

void ObjectWatcher::Reset() {
  callback_ = RepeatingClosure();
  location_ = SourceLocation();
  object_ = nullptr;
  wait_object_ = nullptr;
  task_runner_ = nullptr;
  run_once_ = 1;
  weak_factory_.InvalidateAll();
}

// static
void CALLBACK ObjectWatcher::DoneWaiting(void* param, BOOLEAN) {
  auto* watcher = static_cast<ObjectWatcher*>(param);
  // A one-shot wait never fires again, so its callback can be handed over;
  // a repeating one keeps its own.
  OnceClosure task = watcher->run_once_ ? OnceClosure(std::move(watcher->callback_))
                                        : OnceClosure(watcher->callback_);
  watcher->task_runner_->PostTask(watcher->location_, std::move(task));
}

void ObjectWatcher::Signal(ObjectWatcherDelegate* delegate) {
  // The handle is read before a one-shot watch is reset below.
  HANDLE object = object_;
  // Even a wait that fires only once has to be unregistered. After this, only the local handle and
  // the argument are used, so the delegate can destroy this watcher.
  if (run_once_) StopWatching();
  delegate->OnObjectSignaled(object);
}

namespace internal {

const ObjectWatcherSystemCalls* SetObjectWatcherSystemCallsForTesting(
    const ObjectWatcherSystemCalls* calls) {
  // Handing back the earlier table lets a caller restore it, so overrides can nest.
  return g_system_calls_for_testing.exchange(calls, std::memory_order_acq_rel);
}

}  // namespace internal

}  // namespace base::win
