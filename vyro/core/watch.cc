#include "vyro/core/watch.h"

#include <utility>

#include "base/check.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/request_context.h"
#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {

Watch::Watch(base::RefPtr<WatcherDispatcher> watcher, base::RefPtr<Dispatcher> dispatcher,
             uint64_t context, VyroSignals signals, VyroWatchCondition condition)
    : watcher_(std::move(watcher)),
      dispatcher_(std::move(dispatcher)),
      context_(context),
      signals_(signals),
      condition_(condition) {}

Watch::~Watch() = default;

void Watch::Cancel() {
  // Every path that cancels a watch runs inside an API call or IO-thread
  // work, which opened a context.
  RequestContext* context = RequestContext::Current();
  CHECK(context);
  context->AddWatchCancelFinalizer(this);
}

void Watch::InvokeCallback(VyroResult result, const VyroSignalsState* state, uint32_t flags) {
  base::AutoLock hold(notification_lock_);
  if (is_cancelled_) return;
  if (result == kVyroResultCancelled) is_cancelled_ = true;
  watcher_->InvokeWatchCallback(context_, result, state, flags);
}

}  // namespace vyro::core
