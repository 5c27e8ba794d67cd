#include "vyro/core/request_context.h"

#include <utility>

#include "base/threading/thread_local_pointer.h"
#include "vyro/core/watch.h"

namespace vyro::core {
namespace {

constinit base::ThreadLocalPointer<RequestContext> g_current_context;

}  // namespace

RequestContext::RequestContext(RequestContextSource source)
    : source_(source), outermost_(g_current_context.Get() == nullptr) {
  if (outermost_) g_current_context.Set(this);
}

RequestContext::~RequestContext() {
  // A nested context collected nothing and runs nothing. The outermost one
  // is still current: contexts close in the reverse order of their opening
  // on their own thread, and each finalizer's context closes before the
  // next is opened.
  if (!outermost_) return;
  g_current_context.Set(nullptr);

  const uint32_t flags =
      source_ == RequestContextSource::kLocalApiCall ? kVyroWatcherEventFlagWithinApiCall : 0;
  // Handlers may open contexts of their own; this one is no longer current,
  // so nothing they queue lands in these lists while they are walked.
  for (const base::RefPtr<Watch>& watch : watch_cancel_finalizers_) {
    RequestContext inner(RequestContextSource::kLocalApiCall);
    const VyroSignalsState none{0, 0};
    watch->InvokeCallback(kVyroResultCancelled, &none, flags);
  }
  for (const WatchNotifyFinalizer& finalizer : watch_notify_finalizers_) {
    RequestContext inner(source_);
    finalizer.watch->InvokeCallback(finalizer.result, &finalizer.state, flags);
  }
}

// static
RequestContext* RequestContext::Current() { return g_current_context.Get(); }

void RequestContext::AddWatchNotifyFinalizer(base::RefPtr<Watch> watch, VyroResult result,
                                             const VyroSignalsState& state) {
  watch_notify_finalizers_.push_back(WatchNotifyFinalizer{std::move(watch), result, state});
}

void RequestContext::AddWatchCancelFinalizer(base::RefPtr<Watch> watch) {
  watch_cancel_finalizers_.push_back(std::move(watch));
}

}  // namespace vyro::core
