// RequestContext: the stack object around every API call and every piece of
// IO-thread work that can change signals.
//
//   VyroResult Core::Close(VyroHandle handle) {
//     RequestContext request_context;
//     ... locks taken and released; watches queue their events ...
//   }   // the host's watcher handlers run here, outside every lock
//
// Watches that become ready or are cancelled queue finalizers in the
// thread's outermost context (RequestContext::Current); a context opened
// while another is current neither collects nor runs any. When the
// outermost one closes it runs the cancellations first, then the
// notifications, each in the order queued and each inside a fresh outermost
// context of its own, so that whatever a handler causes through the API is
// delivered right after that handler returns. Events carry
// kVyroWatcherEventFlagWithinApiCall when the closing context is an API
// call (kLocalApiCall), and no flag for IO-thread work (kSystem).
//
// Strictly per thread: the current context lives in a thread-local slot of
// the library's own, and a context is never shared between threads.
#ifndef VYRO_CORE_REQUEST_CONTEXT_H_
#define VYRO_CORE_REQUEST_CONTEXT_H_

#include <cstdint>

#include "absl/container/inlined_vector.h"
#include "base/memory/ref_ptr.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class Watch;

enum class RequestContextSource : int32_t {
  // An API call on a host thread.
  kLocalApiCall = 0,
  // IO-thread work for an arriving node-channel message or a channel error.
  kSystem = 1,
};

class RequestContext {
 public:
  explicit RequestContext(RequestContextSource source = RequestContextSource::kLocalApiCall);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  ~RequestContext();

  // The calling thread's outermost open context, or null.
  static RequestContext* Current();

  RequestContextSource source() const { return source_; }

  // Queues the event {result, state} of `watch`.
  void AddWatchNotifyFinalizer(base::RefPtr<Watch> watch, VyroResult result,
                               const VyroSignalsState& state);
  // Queues the cancellation of `watch`.
  void AddWatchCancelFinalizer(base::RefPtr<Watch> watch);

 private:
  struct WatchNotifyFinalizer {
    base::RefPtr<Watch> watch;
    VyroResult result;
    VyroSignalsState state;
  };

  // Eight of each inline keep the usual call free of heap allocation.
  static constexpr size_t kInlineFinalizers = 8;

  const RequestContextSource source_;
  // Whether this context became the thread's current one when it opened.
  const bool outermost_;
  absl::InlinedVector<WatchNotifyFinalizer, kInlineFinalizers> watch_notify_finalizers_;
  absl::InlinedVector<base::RefPtr<Watch>, kInlineFinalizers> watch_cancel_finalizers_;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_REQUEST_CONTEXT_H_
