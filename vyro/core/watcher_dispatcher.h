// WatcherDispatcher: the handle object of a watcher, which calls the host's
// VyroWatcherHandler when the signals of watched handles change.
//
// The host adds watches {handle, signals, condition, context} and arms the
// watcher. While armed, the first watch that becomes ready (its condition
// met, or never to be met again) queues one event and disarms the watcher:
// one armed period, one event. Arming while some watch is ready fails with
// kVyroResultFailedPrecondition and reports the ready watches instead, in
// address order, each failed arm starting after the watch it reported last.
// Cancellations (the watch removed, its handle closed or sent away, the
// watcher closed) are delivered whether armed or not, closed or not.
//
// Events are queued in the thread's outermost RequestContext and reach the
// handler when it closes, with no lock of the library held but the watch's
// own.
//
// Lock order: a watched dispatcher's lock, then this watcher's lock (taken
// in NotifyHandleState and NotifyHandleClosed, which the watched
// dispatcher's WatcherSet calls under its own lock). The watcher never calls
// into a watched dispatcher while it holds its own lock.
#ifndef VYRO_CORE_WATCHER_DISPATCHER_H_
#define VYRO_CORE_WATCHER_DISPATCHER_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/dispatcher.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class Watch;

class WatcherDispatcher : public Dispatcher {
 public:
  explicit WatcherDispatcher(VyroWatcherHandler handler);

  // Dispatcher:
  DispatcherType GetType() const override;
  // Cancels every watch: 0, or 3 when already closed.
  VyroResult Close() override;
  // 0; 3 when closed; 6 for a context in use or a handle already watched;
  // the watched dispatcher's refusal (3 for a handle closed, in transit or
  // without signals), and then no watch remains.
  VyroResult WatchDispatcher(base::RefPtr<Dispatcher> dispatcher, VyroSignals signals,
                             VyroWatchCondition condition, uint64_t context) override
      LOCKS_EXCLUDED(lock_);
  // Cancels the watch of `context`: 0, 3 when closed, 5 for no such watch.
  VyroResult CancelWatch(uint64_t context) override LOCKS_EXCLUDED(lock_);
  // 0 and armed when no watch is ready; 9 with up to *num_ready_events
  // events of ready watches; 5 with no watches; 3 when closed, for
  // num_ready_events without ready_events, and for an event record shorter
  // than 32 bytes (after the ones before it were written).
  VyroResult Arm(uint32_t* num_ready_events, VyroWatcherEvent* ready_events) override
      LOCKS_EXCLUDED(lock_);
  // A watcher cannot travel: attached to a message it still leaves the
  // sender's table, and then closes, so that no watch of it goes on calling
  // the host for a handle the host no longer has.
  void CompleteTransitAndClose() override;

  // Called by the WatcherSet of `watched`, under that dispatcher's lock.
  void NotifyHandleState(Dispatcher* watched, const VyroSignalsState& state)
      LOCKS_EXCLUDED(lock_);
  void NotifyHandleClosed(Dispatcher* watched) LOCKS_EXCLUDED(lock_);

  // Calls the handler with the event {32, flags, context, result, state}:
  // a cancellation always, any other event only while the watcher is open.
  void InvokeWatchCallback(uint64_t context, VyroResult result, const VyroSignalsState* state,
                           uint32_t flags) LOCKS_EXCLUDED(lock_);

 private:
  using WatchByContext = std::pair<uint64_t, base::RefPtr<Watch>>;
  using WatchByHandle = std::pair<Dispatcher*, base::RefPtr<Watch>>;

  ~WatcherDispatcher() override;

  std::vector<WatchByContext>::iterator FindContext(uint64_t context)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);
  std::vector<WatchByHandle>::iterator FindHandle(const Dispatcher* watched)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Takes `watch` out of the watches by context, by handle and the ready
  // ones, where it is still there, for good.
  void ForgetLocked(const Watch* watch) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void ForgetReadyLocked(const Watch* watch) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void AddReadyLocked(Watch* watch) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // The place of `watch` among the ready ones, or where it belongs.
  std::vector<Watch*>::iterator ReadyLowerBound(const Watch* watch)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  const VyroWatcherHandler handler_;
  base::Lock lock_;
  bool armed_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
  // Sorted by context (unique).
  std::vector<WatchByContext> watches_ GUARDED_BY(lock_);
  // Sorted by the watched dispatcher's address; one watch per handle.
  std::vector<WatchByHandle> watched_handles_ GUARDED_BY(lock_);
  // Ordered by address, so that reporting resumes after the last reported;
  // a sorted vector, so that a watch turning ready and back (every message
  // of a watched pipe) keeps to the memory it has.
  std::vector<Watch*> ready_watches_ GUARDED_BY(lock_);
  // The watch Arm reported last; only compared, never followed.
  const Watch* last_watch_to_block_arming_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_WATCHER_DISPATCHER_H_
