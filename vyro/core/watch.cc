/*
 * Turns the states of a watched handle into results for one watch and passes the events on to its
 * watcher. NotifyState and Cancel queue work in the current RequestContext, and InvokeCallback
 * delivers it later.
 */
#include "vyro/core/watch.h"

#include <utility>

#include "base/check.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/request_context.h"
#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {
namespace {

// Every path that changes signals or ends a watch runs inside an API call or
// IO-thread work, which opened a context.
RequestContext* CurrentContext() {
  RequestContext* context = RequestContext::Current();
  CHECK(context);
  return context;
}

}  // namespace

Watch::Watch(base::RefPtr<WatcherDispatcher> watcher, base::RefPtr<Dispatcher> dispatcher,
             uint64_t context, VyroSignals signals, VyroWatchCondition condition)
    : watcher_(std::move(watcher)),
      dispatcher_(std::move(dispatcher)),
      context_(context),
      signals_(signals),
      condition_(condition) {}

Watch::~Watch() = default;

// One watched signal is enough for "satisfied", one missing is enough for "unsatisfied": with
// signals 0b11 and satisfied 0b01, both conditions are met. An empty signal set gives
// kVyroResultFailedPrecondition for the first and kVyroResultShouldWait for the second.
bool Watch::NotifyState(const VyroSignalsState& state, bool allowed_to_call_callback) {
  const VyroSignals satisfied = state.satisfied_signals & signals_;
  const VyroSignals satisfiable = state.satisfiable_signals & signals_;
  VyroResult result;
  if ((condition_ == kVyroWatchConditionSignalsSatisfied && satisfied != 0) ||
      (condition_ == kVyroWatchConditionSignalsUnsatisfied && satisfied != signals_)) {
    result = kVyroResultOk;
  } else if (condition_ == kVyroWatchConditionSignalsSatisfied && satisfiable == 0) {
    result = kVyroResultFailedPrecondition;
  } else {
    result = kVyroResultShouldWait;
  }
  const bool ready = result == kVyroResultOk || result == kVyroResultFailedPrecondition;
  if (ready && allowed_to_call_callback && result != last_known_result_) {
    CurrentContext()->AddWatchNotifyFinalizer(this, result, state);
  }
  // Recorded even when nothing was queued, because Arm reports these values for watches that
  // became ready while the watcher was unarmed.
  last_known_result_ = result;
  last_known_signals_state_ = state;
  return ready;
}

void Watch::Cancel() { CurrentContext()->AddWatchCancelFinalizer(this); }

void Watch::InvokeCallback(VyroResult result, const VyroSignalsState* state, uint32_t flags) {
  base::AutoLock hold(notification_lock_);
  // Drops events queued behind the cancellation, and a second cancellation too. The lock stays
  // held through the handler, so events of one watch never overlap.
  if (is_cancelled_) return;
  if (result == kVyroResultCancelled) is_cancelled_ = true;
  watcher_->InvokeWatchCallback(context_, result, state, flags);
}

}  // namespace vyro::core
