// Watch: one watch of a watcher on a handle, {watcher, watched dispatcher,
// context, signals, condition}, and what it last learnt of the handle's
// signals.
//
// The watcher tells the watch every new state of the handle
// (NotifyState, under the watcher's lock); the watch works out whether its
// condition is met (result kVyroResultOk), can never be met again
// (kVyroResultFailedPrecondition) or neither (kVyroResultShouldWait), and,
// when the watcher is armed and the result changed to one of the first
// two, queues the event in the thread's outermost RequestContext. A
// cancellation is always queued. The context delivers both once every lock
// is released; a cancelled watch gets no event after its cancellation.
#ifndef VYRO_CORE_WATCH_H_
#define VYRO_CORE_WATCH_H_

#include <cstdint>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class Dispatcher;
class WatcherDispatcher;

class Watch : public base::RefCountedThreadSafe<Watch> {
 public:
  Watch(base::RefPtr<WatcherDispatcher> watcher, base::RefPtr<Dispatcher> dispatcher,
        uint64_t context, VyroSignals signals, VyroWatchCondition condition);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Takes in the watched handle's `state`; true when the watch is ready
  // (its condition met, or never to be met). When `allowed_to_call_callback`
  // (the watcher is armed) and the result differs from the last one, queues
  // the event in the thread's current context, which must exist. Called
  // with the watcher's lock held; the last known result and state are
  // guarded by it.
  bool NotifyState(const VyroSignalsState& state, bool allowed_to_call_callback);

  // Queues this watch's cancellation in the thread's current context, which
  // must exist.
  void Cancel();

  // Run by the closing context: unless the watch is cancelled, hands the
  // event to the watcher (a result of kVyroResultCancelled first marks the
  // watch cancelled). The watch's lock is held around the host's handler,
  // and no other lock of the library.
  void InvokeCallback(VyroResult result, const VyroSignalsState* state, uint32_t flags)
      LOCKS_EXCLUDED(notification_lock_);

  WatcherDispatcher* watcher() const { return watcher_.get(); }
  Dispatcher* dispatcher() const { return dispatcher_.get(); }
  uint64_t context() const { return context_; }
  VyroSignals signals() const { return signals_; }
  VyroWatchCondition condition() const { return condition_; }
  // Under the watcher's lock.
  VyroResult last_known_result() const { return last_known_result_; }
  const VyroSignalsState& last_known_signals_state() const { return last_known_signals_state_; }

 private:
  friend struct base::DefaultRefCountedTraits<Watch>;
  ~Watch();

  const base::RefPtr<WatcherDispatcher> watcher_;
  const base::RefPtr<Dispatcher> dispatcher_;
  const uint64_t context_;
  const VyroSignals signals_;
  const VyroWatchCondition condition_;
  // Neither kVyroResultOk nor kVyroResultFailedPrecondition, so that the
  // first ready state is always reported.
  VyroResult last_known_result_ = kVyroResultUnknown;
  VyroSignalsState last_known_signals_state_ = {0, 0};
  base::Lock notification_lock_;
  bool is_cancelled_ GUARDED_BY(notification_lock_) = false;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_WATCH_H_
