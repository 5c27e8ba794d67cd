/*
 * Keeps the watchers of one dispatcher in a vector sorted by address, with one entry per watcher
 * holding its contexts, and passes signal states and the closing on to them. LowerBound serves
 * both lookup and insertion. NotifyState remembers the state it passes on, and Add compares
 * against it to decide whether the other watchers must hear the new state too.
 */
#include "vyro/core/watcher_set.h"

#include <algorithm>
#include <utility>

#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {
namespace {

bool SameState(const VyroSignalsState& a, const VyroSignalsState& b) {
  return a.satisfied_signals == b.satisfied_signals &&
         a.satisfiable_signals == b.satisfiable_signals;
}

}  // namespace

WatcherSet::WatcherSet(Dispatcher* owner) : owner_(owner) {}

WatcherSet::~WatcherSet() = default;

std::vector<WatcherSet::Entry>::iterator WatcherSet::LowerBound(
    const WatcherDispatcher* watcher) {
  return std::lower_bound(
      watchers_.begin(), watchers_.end(), watcher,
      [](const Entry& entry, const WatcherDispatcher* key) { return entry.watcher.get() < key; });
}

VyroResult WatcherSet::Add(base::RefPtr<WatcherDispatcher> watcher, uint64_t context,
                           const VyroSignalsState& state) {
  auto it = LowerBound(watcher.get());
  if (it == watchers_.end() || it->watcher.get() != watcher.get()) {
    // The reference is copied, not moved, because watcher is still used below.
    it = watchers_.insert(it, Entry{watcher, {}});
  }
  // This cannot fail for an entry just inserted, whose contexts are empty, so a refusal leaves the
  // set as it was.
  if (!it->contexts.insert(context).second) return kVyroResultAlreadyExists;

  if (!has_last_known_state_ || SameState(state, last_known_state_)) {
    // Nothing changed for the others: only the new watch learns the state.
    watcher->NotifyHandleState(owner_.get(), state);
  } else {
    last_known_state_ = state;
    NotifyAll(state);
  }
  return kVyroResultOk;
}

VyroResult WatcherSet::Remove(WatcherDispatcher* watcher, uint64_t context) {
  auto it = LowerBound(watcher);
  if (it == watchers_.end() || it->watcher.get() != watcher) return kVyroResultNotFound;
  if (it->contexts.erase(context) == 0) return kVyroResultNotFound;
  // An entry left without contexts would keep the watcher referenced and go on notifying it.
  if (it->contexts.empty()) watchers_.erase(it);
  return kVyroResultOk;
}

void WatcherSet::NotifyState(const VyroSignalsState& state) {
  if (has_last_known_state_ && SameState(state, last_known_state_)) return;
  last_known_state_ = state;
  has_last_known_state_ = true;
  NotifyAll(state);
}

void WatcherSet::NotifyClosed() {
  for (const Entry& entry : watchers_) entry.watcher->NotifyHandleClosed(owner_.get());
}

void WatcherSet::NotifyAll(const VyroSignalsState& state) {
  for (const Entry& entry : watchers_) entry.watcher->NotifyHandleState(owner_.get(), state);
}

}  // namespace vyro::core
