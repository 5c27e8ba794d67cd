// WatcherSet: the watchers that watch one dispatcher, kept by every kind of
// handle that has signals (message pipes, data pipe producers and
// consumers) and the only way such a dispatcher talks to its watches.
//
// How a watchable dispatcher uses it; every call is made with the
// dispatcher's own lock held, from inside a RequestContext (an API call or
// IO-thread work), because the watches queue their events there:
//
//   class SomePipeDispatcher : public Dispatcher {
//     ...
//     // Dispatcher:
//     VyroResult AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher,
//                              uint64_t context) override {
//       base::AutoLock hold(lock_);
//       if (closed_ || in_transit_) return kVyroResultInvalidArgument;
//       return watchers_.Add(std::move(watcher), context, GetSignalsStateLocked());
//     }
//     VyroResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) override {
//       base::AutoLock hold(lock_);
//       if (closed_ || in_transit_) return kVyroResultInvalidArgument;
//       return watchers_.Remove(watcher, context);
//     }
//     // After every change that may move the signals (a message written or
//     // read, a cancelled transit, a port status change):
//     //   watchers_.NotifyState(GetSignalsStateLocked());
//     // When the dispatcher closes or completes a transit (every watch on it
//     // is cancelled):
//     //   watchers_.NotifyClosed();
//     WatcherSet watchers_ GUARDED_BY(lock_){this};
//   };
//
// NotifyState ignores a state equal to the last one it passed on, so the
// dispatcher may call it freely. Nothing here calls the host: the watchers
// only queue events in the thread's current RequestContext, which delivers
// them once every lock is released. Lock order: the dispatcher's lock, then
// (inside) each watcher's lock; a watcher never calls into a dispatcher while
// holding its own.
#ifndef VYRO_CORE_WATCHER_SET_H_
#define VYRO_CORE_WATCHER_SET_H_

#include <cstdint>
#include <set>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class Dispatcher;
class WatcherDispatcher;

class WatcherSet {
 public:
  // `owner` is the dispatcher this set is a member of.
  explicit WatcherSet(Dispatcher* owner);
  WatcherSet(const WatcherSet&) = delete;
  WatcherSet& operator=(const WatcherSet&) = delete;
  // Drops the references to the watchers still in the set.
  ~WatcherSet();

  // Adds `context` of `watcher` and tells the watcher `state`, the owner's
  // current signals, at once (every watcher, when the state is new to the
  // set): kVyroResultOk, or kVyroResultAlreadyExists when the watcher
  // already watches with that context.
  VyroResult Add(base::RefPtr<WatcherDispatcher> watcher, uint64_t context,
                 const VyroSignalsState& state);
  // kVyroResultOk, or kVyroResultNotFound for a pair never added.
  VyroResult Remove(WatcherDispatcher* watcher, uint64_t context);

  // Tells every watcher the owner's signals, unless they equal the last
  // state passed on.
  void NotifyState(const VyroSignalsState& state);
  // Tells every watcher the owner is closed (or has left in a message).
  void NotifyClosed();

  // No watcher watches the owner.
  bool empty() const { return watchers_.empty(); }

 private:
  struct Entry {
    base::RefPtr<WatcherDispatcher> watcher;
    std::set<uint64_t> contexts;
  };

  // The entry of `watcher` or the place it belongs at, in address order.
  std::vector<Entry>::iterator LowerBound(const WatcherDispatcher* watcher);
  void NotifyAll(const VyroSignalsState& state);

  const base::GuardedPtr<Dispatcher> owner_;
  // Sorted by watcher address.
  std::vector<Entry> watchers_;
  VyroSignalsState last_known_state_ = {0, 0};
  bool has_last_known_state_ = false;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_WATCHER_SET_H_
