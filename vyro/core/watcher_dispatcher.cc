#include "vyro/core/watcher_dispatcher.h"

#include <utility>

namespace vyro::core {

WatcherDispatcher::WatcherDispatcher(VyroWatcherHandler handler) : handler_(handler) {}

WatcherDispatcher::~WatcherDispatcher() = default;

DispatcherType WatcherDispatcher::GetType() const { return DispatcherType::kWatcher; }

VyroResult WatcherDispatcher::Close() {
  base::AutoLock hold(lock_);
  if (closed_) return kVyroResultInvalidArgument;
  closed_ = true;
  return kVyroResultOk;
}

VyroResult WatcherDispatcher::WatchDispatcher(base::RefPtr<Dispatcher> dispatcher, VyroSignals,
                                              VyroWatchCondition, uint64_t) {
  dispatcher.reset();
  return kVyroResultUnimplemented;
}

VyroResult WatcherDispatcher::CancelWatch(uint64_t) { return kVyroResultUnimplemented; }

VyroResult WatcherDispatcher::Arm(uint32_t*, VyroWatcherEvent*) {
  return kVyroResultUnimplemented;
}

void WatcherDispatcher::InvokeWatchCallback(uint64_t context, VyroResult result,
                                            const VyroSignalsState* state, uint32_t flags) {
  VyroWatcherEvent event = {};
  event.struct_size = sizeof(event);
  event.flags = flags;
  event.context = context;
  event.result = result;
  event.signals_state = *state;
  bool closed;
  {
    base::AutoLock hold(lock_);
    closed = closed_;
  }
  if (result == kVyroResultCancelled || !closed) handler_(&event);
}

}  // namespace vyro::core
