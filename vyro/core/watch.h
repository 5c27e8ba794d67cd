// Watch: one watch of a watcher on a handle, {watcher, watched dispatcher,
// context, signals, condition}. Its events are queued in the thread's
// outermost RequestContext and delivered when that closes; a cancelled
// watch gets no event after its cancellation.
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

  // Queues this watch's cancellation in the thread's current context.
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

 private:
  friend struct base::DefaultRefCountedTraits<Watch>;
  ~Watch();

  const base::RefPtr<WatcherDispatcher> watcher_;
  const base::RefPtr<Dispatcher> dispatcher_;
  const uint64_t context_;
  const VyroSignals signals_;
  const VyroWatchCondition condition_;
  base::Lock notification_lock_;
  bool is_cancelled_ GUARDED_BY(notification_lock_) = false;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_WATCH_H_
