// WatcherDispatcher: the handle object of a watcher, which calls the host's
// VyroWatcherHandler with the events of its watches.
//
// This build makes watchers and delivers the events of their watches; the
// watch operations themselves (adding, removing and arming) answer
// kVyroResultUnimplemented.
#ifndef VYRO_CORE_WATCHER_DISPATCHER_H_
#define VYRO_CORE_WATCHER_DISPATCHER_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/dispatcher.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class WatcherDispatcher : public Dispatcher {
 public:
  explicit WatcherDispatcher(VyroWatcherHandler handler);

  // Dispatcher:
  DispatcherType GetType() const override;
  // 0, or 3 when already closed.
  VyroResult Close() override;
  VyroResult WatchDispatcher(base::RefPtr<Dispatcher> dispatcher, VyroSignals signals,
                             VyroWatchCondition condition, uint64_t context) override;
  VyroResult CancelWatch(uint64_t context) override;
  VyroResult Arm(uint32_t* num_ready_events, VyroWatcherEvent* ready_events) override;

  // Calls the handler with the event {32, flags, context, result, state}:
  // a cancellation always, any other event only while the watcher is open.
  void InvokeWatchCallback(uint64_t context, VyroResult result, const VyroSignalsState* state,
                           uint32_t flags) LOCKS_EXCLUDED(lock_);

 private:
  ~WatcherDispatcher() override;

  const VyroWatcherHandler handler_;
  base::Lock lock_;
  bool closed_ GUARDED_BY(lock_) = false;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_WATCHER_DISPATCHER_H_
