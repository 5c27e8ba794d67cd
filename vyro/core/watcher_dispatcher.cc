/*
 * Keeps the watches of one watcher and calls the host's handler when an armed watcher learns that
 * one is ready. Watches are held in sorted vectors, by context and by watched dispatcher, with a
 * third for those now ready; lock_ guards these and the armed and closed flags. Watched
 * dispatchers report through NotifyHandleState, the watch queues an event, and it comes back later
 * through InvokeWatchCallback. Calls into watched dispatchers and into the handler are made with
 * lock_ released.
 */
#include "vyro/core/watcher_dispatcher.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "vyro/core/watch.h"

namespace vyro::core {

WatcherDispatcher::WatcherDispatcher(VyroWatcherHandler handler) : handler_(handler) {}

WatcherDispatcher::~WatcherDispatcher() = default;

DispatcherType WatcherDispatcher::GetType() const { return DispatcherType::kWatcher; }

// Binary search, so watches_ must stay sorted by context. Returns end() unless the context matches
// exactly, so the result is no insertion point.
std::vector<WatcherDispatcher::WatchByContext>::iterator WatcherDispatcher::FindContext(
    uint64_t context) {
  auto it = std::lower_bound(
      watches_.begin(), watches_.end(), context,
      [](const WatchByContext& entry, uint64_t key) { return entry.first < key; });
  return it != watches_.end() && it->first == context ? it : watches_.end();
}

std::vector<WatcherDispatcher::WatchByHandle>::iterator WatcherDispatcher::FindHandle(
    const Dispatcher* watched) {
  auto it = std::lower_bound(
      watched_handles_.begin(), watched_handles_.end(), watched,
      [](const WatchByHandle& entry, const Dispatcher* key) { return entry.first < key; });
  return it != watched_handles_.end() && it->first == watched ? it : watched_handles_.end();
}

// std::less orders pointers to unrelated objects consistently, which the built-in comparison does
// not promise. The result is a place to insert as well as to look.
std::vector<Watch*>::iterator WatcherDispatcher::ReadyLowerBound(const Watch* watch) {
  return std::lower_bound(ready_watches_.begin(), ready_watches_.end(), watch,
                          std::less<const Watch*>());
}

// ready_watches_ holds plain pointers, so a watch must be taken out here before its last reference
// goes. Does nothing if the watch is not listed.
void WatcherDispatcher::ForgetReadyLocked(const Watch* watch) {
  auto it = ReadyLowerBound(watch);
  if (it != ready_watches_.end() && *it == watch) ready_watches_.erase(it);
}

// A watch that reports ready again is not listed twice; otherwise Arm would report it twice and
// one removal would leave a stale entry.
void WatcherDispatcher::AddReadyLocked(Watch* watch) {
  auto it = ReadyLowerBound(watch);
  if (it == ready_watches_.end() || *it != watch) ready_watches_.insert(it, watch);
}

void WatcherDispatcher::ForgetLocked(const Watch* watch) {
  // Only the entries that still hold this very watch: another watch of the
  // same context or handle may have taken the place meanwhile.
  auto by_context = FindContext(watch->context());
  if (by_context != watches_.end() && by_context->second.get() == watch) {
    watches_.erase(by_context);
  }
  auto by_handle = FindHandle(watch->dispatcher());
  if (by_handle != watched_handles_.end() && by_handle->second.get() == watch) {
    watched_handles_.erase(by_handle);
  }
  ForgetReadyLocked(watch);
  // A later watch may be made at the same address; it must not count as the
  // one reported last.
  if (last_watch_to_block_arming_ == watch) last_watch_to_block_arming_ = nullptr;
}

VyroResult WatcherDispatcher::Close() {
  std::vector<WatchByContext> watches;
  {
    base::AutoLock hold(lock_);
    if (closed_) return kVyroResultInvalidArgument;
    closed_ = true;
    // Taken out under the lock and worked through after it is released. With the tables empty, a
    // state or closure reported meanwhile finds no watch and is ignored.
    watches.swap(watches_);
    watched_handles_.clear();
    ready_watches_.clear();
    last_watch_to_block_arming_ = nullptr;
  }
  for (const WatchByContext& entry : watches) {
    entry.second->dispatcher()->RemoveWatcherRef(this, entry.first);
    entry.second->Cancel();
  }
  return kVyroResultOk;
}

// Allows one watch for each context and one for each watched dispatcher; a second of either kind
// gets kVyroResultAlreadyExists. The watch is entered in both tables before the dispatcher hears
// of it, because the first state report looks it up there.
VyroResult WatcherDispatcher::WatchDispatcher(base::RefPtr<Dispatcher> dispatcher,
                                              VyroSignals signals, VyroWatchCondition condition,
                                              uint64_t context) {
  base::RefPtr<Watch> watch;
  {
    base::AutoLock hold(lock_);
    if (closed_) return kVyroResultInvalidArgument;
    auto by_context = std::lower_bound(
        watches_.begin(), watches_.end(), context,
        [](const WatchByContext& entry, uint64_t key) { return entry.first < key; });
    if (by_context != watches_.end() && by_context->first == context) {
      return kVyroResultAlreadyExists;
    }
    auto by_handle = std::lower_bound(
        watched_handles_.begin(), watched_handles_.end(), dispatcher.get(),
        [](const WatchByHandle& entry, const Dispatcher* key) { return entry.first < key; });
    if (by_handle != watched_handles_.end() && by_handle->first == dispatcher.get()) {
      return kVyroResultAlreadyExists;
    }
    // The watch refers back to this watcher and the tables refer to the watch, so the two keep
    // each other alive until the watch is removed from the tables.
    watch = base::MakeRefCounted<Watch>(this, dispatcher, context, signals, condition);
    watches_.insert(by_context, WatchByContext(context, watch));
    watched_handles_.insert(by_handle, WatchByHandle(dispatcher.get(), watch));
  }

  // The watched dispatcher tells this watcher its current state at once,
  // which may already make the watch ready.
  const VyroResult result = dispatcher->AddWatcherRef(this, context);
  if (result != kVyroResultOk) {
    // Refused: the watch never began, so no cancellation is delivered.
    base::AutoLock hold(lock_);
    ForgetLocked(watch.get());
    return result;
  }

  bool closed;
  {
    base::AutoLock hold(lock_);
    closed = closed_;
  }
  // Closed meanwhile: Close may have asked the dispatcher to forget this
  // watcher before it was added there, so ask again.
  if (closed) dispatcher->RemoveWatcherRef(this, context);
  return kVyroResultOk;
}

VyroResult WatcherDispatcher::CancelWatch(uint64_t context) {
  base::RefPtr<Watch> watch;
  {
    base::AutoLock hold(lock_);
    if (closed_) return kVyroResultInvalidArgument;
    auto it = FindContext(context);
    if (it == watches_.end()) return kVyroResultNotFound;
    // The local reference keeps the watch alive after its entry is erased. The context is free for
    // a new watch from here on, while the handle's entry stays until ForgetLocked below.
    watch = std::move(it->second);
    watches_.erase(it);
  }
  watch->Cancel();
  watch->dispatcher()->RemoveWatcherRef(this, context);
  {
    // Until now the watched dispatcher could still report states of it.
    base::AutoLock hold(lock_);
    ForgetLocked(watch.get());
  }
  return kVyroResultOk;
}

// Arms only when no watch is ready; otherwise the ready ones are reported, as far as the caller
// has room, and the watcher stays as it was. A null num_ready_events asks for the result alone.
VyroResult WatcherDispatcher::Arm(uint32_t* num_ready_events, VyroWatcherEvent* ready_events) {
  base::AutoLock hold(lock_);
  if ((num_ready_events && !ready_events) || closed_) return kVyroResultInvalidArgument;
  if (watches_.empty()) return kVyroResultNotFound;
  // With no watch ready, the last result of each is not a ready one, so the next ready state
  // counts as a change and NotifyState is sure to queue it.
  if (ready_watches_.empty()) {
    armed_ = true;
    return kVyroResultOk;
  }
  if (!num_ready_events) return kVyroResultFailedPrecondition;

  const uint32_t count = static_cast<uint32_t>(
      std::min<size_t>(*num_ready_events, ready_watches_.size()));
  *num_ready_events = count;
  // Resume after the watch reported last, wrapping to the first.
  auto next = ready_watches_.end();
  // With A, B and C ready in that order and room for two, the first call reports A and B and the
  // next C and A, so a small buffer does not starve the later watches. If the last one reported is
  // no longer ready, reporting starts over at the first.
  if (last_watch_to_block_arming_) {
    next = ReadyLowerBound(last_watch_to_block_arming_);
    if (next != ready_watches_.end() && *next == last_watch_to_block_arming_) {
      ++next;
    } else {
      next = ready_watches_.end();
    }
  }
  if (next == ready_watches_.end()) next = ready_watches_.begin();
  for (uint32_t i = 0; i < count; ++i) {
    VyroWatcherEvent& event = ready_events[i];
    // The caller must set struct_size in every entry it offers. Entries before a short one have
    // already been filled.
    if (event.struct_size < sizeof(VyroWatcherEvent)) return kVyroResultInvalidArgument;
    const Watch* watch = *next;
    event.flags = kVyroWatcherEventFlagWithinApiCall;
    event.context = watch->context();
    event.result = watch->last_known_result();
    event.signals_state = watch->last_known_signals_state();
    last_watch_to_block_arming_ = watch;
    if (++next == ready_watches_.end()) next = ready_watches_.begin();
  }
  return kVyroResultFailedPrecondition;
}

void WatcherDispatcher::CompleteTransitAndClose() { Close(); }

void WatcherDispatcher::NotifyHandleState(Dispatcher* watched, const VyroSignalsState& state) {
  base::AutoLock hold(lock_);
  auto it = FindHandle(watched);
  if (it == watched_handles_.end()) return;
  Watch* watch = it->second.get();
  // The first ready watch uses up the arming, so one arming yields one such event. Watches that
  // become ready later are only listed, for the next Arm to report.
  if (watch->NotifyState(state, armed_)) {
    AddReadyLocked(watch);
    armed_ = false;
  } else {
    ForgetReadyLocked(watch);
  }
}

void WatcherDispatcher::NotifyHandleClosed(Dispatcher* watched) {
  base::RefPtr<Watch> watch;
  {
    base::AutoLock hold(lock_);
    auto it = FindHandle(watched);
    if (it == watched_handles_.end()) return;
    // Copied before ForgetLocked drops the references held by the tables, so the watch is still
    // there to be cancelled after the lock is released.
    watch = it->second;
    ForgetLocked(watch.get());
  }
  watch->Cancel();
}

void WatcherDispatcher::InvokeWatchCallback(uint64_t context, VyroResult result,
                                            const VyroSignalsState* state, uint32_t flags) {
  VyroWatcherEvent event = {};
  event.struct_size = sizeof(event);
  event.flags = flags;
  event.context = context;
  event.result = result;
  event.signals_state = *state;
  // Read under the lock but used after it, so the handler may call back into this watcher. Once
  // closed, the watcher lets only cancellations through, so the host still learns that each
  // context is finished.
  bool closed;
  {
    base::AutoLock hold(lock_);
    closed = closed_;
  }
  if (result == kVyroResultCancelled || !closed) handler_(&event);
}

}  // namespace vyro::core
