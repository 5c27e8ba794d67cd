/*
 * Backs one end of a message pipe with a port, turning the port's status into signals, quotas and
 * results for callers. News reaches watchers by two paths: the port's listener calls
 * OnPortStatusChanged, and an end's own write or read calls NotifyStateAfterTransfer; both
 * recompute the signals under the lock and hand them to the watcher set. Sending the end inside a
 * message runs from BeginTransit to either CompleteTransitAndClose or CancelTransit, and closing,
 * writing and reading are refused in between. Deserialize rebuilds an end from the bytes and port
 * name that EndSerialize wrote. A closed end stays closed.
 */
#include "vyro/core/message_pipe_dispatcher.h"

#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/trace_event/trace_event.h"
#include "vyro/core/core.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {
namespace {

constexpr VyroSignals kAllMessagePipeSignals = kVyroSignalReadable | kVyroSignalWritable |
                                               kVyroSignalPeerClosed | kVyroSignalPeerRemote |
                                               kVyroSignalQuotaExceeded;

// The limit itself is still allowed: with a limit of 1, a usage of 1 passes and 2 exceeds it. A
// limit of 0 is exceeded by the first message, and without a limit no usage is too high.
bool Exceeds(const std::optional<uint64_t>& limit, uint64_t value) {
  return limit.has_value() && value > *limit;
}

}  // namespace

// Kept with the port: tells the dispatcher that the port's status changed.
// Its reference keeps the dispatcher alive until the port lets go of it.
class MessagePipeDispatcher::Listener : public PortStatusListener {
 public:
  explicit Listener(base::RefPtr<MessagePipeDispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}
  void OnPortStatusChanged() override { dispatcher_->OnPortStatusChanged(); }

 private:
  const base::RefPtr<MessagePipeDispatcher> dispatcher_;
};

// Does not register for status changes itself: the listener needs a counted reference to the
// finished object, so Create does that.
MessagePipeDispatcher::MessagePipeDispatcher(NodeController* node_controller,
                                             const ports::PortRef& port, uint64_t pipe_id,
                                             int32_t endpoint)
    : node_controller_(node_controller), port_(port), pipe_id_(pipe_id), endpoint_(endpoint) {}

// static
base::RefPtr<MessagePipeDispatcher> MessagePipeDispatcher::Create(NodeController* node_controller,
                                                                  const ports::PortRef& port,
                                                                  uint64_t pipe_id,
                                                                  int32_t endpoint) {
  base::RefPtr<MessagePipeDispatcher> dispatcher(
      new MessagePipeDispatcher(node_controller, port, pipe_id, endpoint));
  // Refused only for a closed port, whose status never changes again.
  node_controller->SetPortStatusListener(port, base::MakeRefCounted<Listener>(dispatcher));
  return dispatcher;
}

MessagePipeDispatcher::~MessagePipeDispatcher() = default;

// static
base::RefPtr<MessagePipeDispatcher> MessagePipeDispatcher::Deserialize(
    const void* data, uint64_t num_bytes, const ports::PortName* ports, uint64_t num_ports,
    uint64_t num_platform_handles) {
  // The size is checked before anything is read from `data`, and the port count before `ports[0]`
  // is touched.
  if (num_bytes != kSerializedStateSize || num_ports != 1 || num_platform_handles != 0) {
    return nullptr;
  }
  uint64_t pipe_id;
  int8_t endpoint;
  // Copied rather than read through a cast pointer, as `data` need not be aligned for a 64-bit
  // value.
  std::memcpy(&pipe_id, data, sizeof(pipe_id));
  std::memcpy(&endpoint, static_cast<const char*>(data) + 8, sizeof(endpoint));
  NodeController* node_controller = GetCore()->GetNodeController();
  ports::PortRef port;
  if (node_controller->node()->FindPort(ports[0], &port) != ports::kPortsOk) return nullptr;
  ports::PortStatus status;
  // Being known by name is not enough: the port must also give its status. A new end has none of
  // its closed, in-transit or transferred flags set, so a status that could not be read would fail
  // the CHECK in the first signal computation.
  if (node_controller->node()->GetPortStatus(port, &status) != ports::kPortsOk) return nullptr;
  return Create(node_controller, port, pipe_id, endpoint);
}

DispatcherType MessagePipeDispatcher::GetType() const { return DispatcherType::kMessagePipe; }

VyroResult MessagePipeDispatcher::Close() {
  base::AutoLock hold(lock_);
  return CloseLocked();
}

// Sets the closed flag before the lock is released, so a second Close that comes in meanwhile gets
// the invalid-argument result and the port is closed once. The watchers are told first, still
// under the lock.
VyroResult MessagePipeDispatcher::CloseLocked() {
  if (port_closed_ || in_transit_) return kVyroResultInvalidArgument;
  port_closed_ = true;
  NotifyClosedLocked();
  // After a transfer the port belongs to the message that carried it, so only this handle object
  // ends and the port is left alone.
  if (port_transferred_) return kVyroResultOk;
  lock_.Release();
  node_controller_->ClosePort(port_);
  // The flow id pairs this mark with the one the other end makes in GetSignalsStateLocked. With
  // pipe id 100, closing end 1 begins flow 101, and end 0 terminates 100 + 1 - 0 = 101; closing
  // end 0 begins 100, and end 1 terminates 100 + 1 - 1 = 100.
  TRACE_EVENT_INSTANT_FLOW_BEGIN("disabled-by-default-vyrom", "MessagePipe closing",
                                 pipe_id_ + static_cast<uint64_t>(endpoint_));
  // Taken again because the callers' AutoLock releases it on return.
  lock_.Acquire();
  return kVyroResultOk;
}

VyroResult MessagePipeDispatcher::WriteMessage(
    std::unique_ptr<ports::UserMessageEvent>&& message) {
  // Taken over before the checks, so a refused write consumes the message too and the caller's
  // pointer is null whatever the result.
  std::unique_ptr<ports::UserMessageEvent> owned = std::move(message);
  if (port_closed_ || in_transit_) return kVyroResultInvalidArgument;
  const int rv = node_controller_->SendUserMessage(port_, std::move(owned));
  switch (rv) {
    case ports::kPortsOk:
      NotifyStateAfterTransfer();
      return kVyroResultOk;
    case ports::kPortsErrorUnknownPort:
    case ports::kPortsErrorUnexpectedState:
    case ports::kPortsErrorCannotSendPeer:
      return kVyroResultInvalidArgument;
    case ports::kPortsErrorPeerClosed:
      return kVyroResultFailedPrecondition;
    default:
      base::TriggerNotReached();
      return kVyroResultUnknown;
  }
}

VyroResult MessagePipeDispatcher::ReadMessage(std::unique_ptr<ports::UserMessageEvent>* message) {
  if (port_closed_ || in_transit_) return kVyroResultInvalidArgument;
  const int rv = node_controller_->node()->TakeNextMessage(port_, message);
  switch (rv) {
    case ports::kPortsOk:
    case ports::kPortsErrorPeerClosed: {
      // The message pointer decides, not the code alone: a message can still be handed out after
      // the peer has closed. Without one, an open peer means that trying again later may help,
      // while a closed peer means that it will not.
      if (!*message) {
        return rv == ports::kPortsOk ? kVyroResultShouldWait : kVyroResultFailedPrecondition;
      }
      NotifyStateAfterTransfer();
      return kVyroResultOk;
    }
    case ports::kPortsErrorUnknownPort:
    case ports::kPortsErrorUnexpectedState:
      return kVyroResultInvalidArgument;
    default:
      base::TriggerNotReached();
      return kVyroResultUnknown;
  }
}

// Stores the limit, or none for the unlimited value, and then recomputes the signals. An unknown
// type returns before anything is changed.
VyroResult MessagePipeDispatcher::SetQuota(VyroQuotaType type, uint64_t limit) {
  std::optional<uint64_t> value;
  if (limit != kVyroQuotaUnlimited) value = limit;
  base::AutoLock hold(lock_);
  switch (type) {
    case kVyroQuotaTypeReceiveQueueLength:
      receive_queue_length_limit_ = value;
      break;
    case kVyroQuotaTypeReceiveQueueBytes:
      receive_queue_bytes_limit_ = value;
      break;
    case kVyroQuotaTypeUnacknowledgedMessages: {
      unacknowledged_messages_limit_ = value;
      // Read acknowledgements every half of the limit, and at least after
      // every message: with none the count would never fall and the quota
      // would stay exceeded after the peer has read everything.
      uint64_t interval = 0;
      // Half the limit, rounded up: 9 gives 4 + 1 = 5, 1 gives 0 + 1 = 1, and 0 gives 0, raised to
      // 1. Without a limit the interval stays 0, which asks for no acknowledgements.
      if (value) interval = std::max<uint64_t>(1, *value / 2 + (*value & 1));
      // The new limit is already stored when the lock is let go. The end may be closed or put in
      // transit before it is taken again, which is why the flags are tested after the switch and
      // not before it.
      lock_.Release();
      node_controller_->node()->SetReadAckRequestInterval(port_, interval);
      lock_.Acquire();
      break;
    }
    default:
      return kVyroResultInvalidArgument;
  }
  // A limit now below the usage sets quota exceeded at once.
  if (!port_closed_ && !in_transit_) NotifyStateLocked();
  return kVyroResultOk;
}

// Reports a limit and the usage it is measured against, both from one reading of the port's
// status. Either output pointer may be null, and an absent limit is reported as the unlimited
// value.
VyroResult MessagePipeDispatcher::QueryQuota(VyroQuotaType type, uint64_t* limit,
                                             uint64_t* usage) {
  base::AutoLock hold(lock_);
  ports::PortStatus status;
  if (node_controller_->node()->GetPortStatus(port_, &status) != ports::kPortsOk) {
    // An end that is still open and in place must have a readable status; anything else is a
    // broken invariant, not a caller's mistake.
    CHECK(in_transit_ || port_transferred_ || port_closed_);
    return kVyroResultInvalidArgument;
  }
  const std::optional<uint64_t>* quota;
  uint64_t used;
  switch (type) {
    case kVyroQuotaTypeReceiveQueueLength:
      quota = &receive_queue_length_limit_;
      used = status.queued_message_count;
      break;
    case kVyroQuotaTypeReceiveQueueBytes:
      quota = &receive_queue_bytes_limit_;
      used = status.queued_num_bytes;
      break;
    case kVyroQuotaTypeUnacknowledgedMessages:
      quota = &unacknowledged_messages_limit_;
      used = status.unacknowledged_message_count;
      break;
    default:
      return kVyroResultInvalidArgument;
  }
  if (limit) *limit = quota->value_or(kVyroQuotaUnlimited);
  if (usage) *usage = used;
  return kVyroResultOk;
}

VyroSignalsState MessagePipeDispatcher::GetSignalsState() const {
  base::AutoLock hold(lock_);
  return GetSignalsStateLocked();
}

// Besides computing the signals it records the satisfied ones, which is how the trace mark for the
// peer's closure is made once. An unreadable status gives no signals at all and leaves the record
// untouched.
VyroSignalsState MessagePipeDispatcher::GetSignalsStateLocked() const {
  ports::PortStatus status;
  if (node_controller_->node()->GetPortStatus(port_, &status) != ports::kPortsOk) {
    CHECK(in_transit_ || port_transferred_ || port_closed_);
    return {0, 0};
  }
  VyroSignalsState state;
  // A closed peer never returns, so writable and peer remote are no longer even satisfiable.
  // Readable stays satisfiable while messages are queued or still arriving: with one message left
  // it is satisfied, and once that is read and nothing more is to come, it is gone for good.
  // Queued messages can still exceed a quota.
  if (status.peer_closed) {
    state.satisfied_signals = kVyroSignalPeerClosed;
    state.satisfiable_signals = kVyroSignalPeerClosed | kVyroSignalQuotaExceeded;
    if (status.has_messages) {
      state.satisfied_signals |= kVyroSignalReadable;
      state.satisfiable_signals |= kVyroSignalReadable;
    } else if (status.receiving_messages) {
      state.satisfiable_signals |= kVyroSignalReadable;
    }
  } else {
    state.satisfied_signals = kVyroSignalWritable;
    if (status.has_messages) state.satisfied_signals |= kVyroSignalReadable;
    if (status.peer_remote) state.satisfied_signals |= kVyroSignalPeerRemote;
    state.satisfiable_signals = kAllMessagePipeSignals;
  }
  if (Exceeds(receive_queue_length_limit_, status.queued_message_count) ||
      Exceeds(receive_queue_bytes_limit_, status.queued_num_bytes) ||
      Exceeds(unacknowledged_messages_limit_, status.unacknowledged_message_count)) {
    state.satisfied_signals |= kVyroSignalQuotaExceeded;
  }
  if ((state.satisfied_signals & kVyroSignalPeerClosed) &&
      !(last_known_satisfied_signals_ & kVyroSignalPeerClosed)) {
    TRACE_EVENT_INSTANT_FLOW_END("disabled-by-default-vyrom", "MessagePipe peer closed",
                                 pipe_id_ + 1 - static_cast<uint64_t>(endpoint_));
  }
  last_known_satisfied_signals_ = state.satisfied_signals;
  return state;
}

VyroResult MessagePipeDispatcher::AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher,
                                                uint64_t context) {
  base::AutoLock hold(lock_);
  if (port_closed_ || in_transit_) return kVyroResultInvalidArgument;
  // Must come before the state is computed. In the opposite order, a transfer falling between the
  // two would find the flag clear, skip its notification and leave the new watcher with an
  // outdated state.
  watched_.store(true, std::memory_order_seq_cst);
  const VyroSignalsState state = GetSignalsStateLocked();
  const VyroResult result = watchers_.Add(std::move(watcher), context, state);
  // Worked out again from the set, because the addition may have been refused and left it empty.
  watched_.store(!watchers_.empty(), std::memory_order_release);
  return result;
}

VyroResult MessagePipeDispatcher::RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) {
  base::AutoLock hold(lock_);
  if (port_closed_ || in_transit_) return kVyroResultInvalidArgument;
  const VyroResult result = watchers_.Remove(watcher, context);
  watched_.store(!watchers_.empty(), std::memory_order_release);
  return result;
}

void MessagePipeDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                           uint32_t* num_platform_handles) {
  *num_bytes = kSerializedStateSize;
  *num_ports = 1;
  *num_platform_handles = 0;
}

// Only describes the end and changes nothing in it; the transit flags are handled by the calls
// around it.
bool MessagePipeDispatcher::EndSerialize(void* destination, ports::PortName* ports,
                                         PlatformHandle*) {
  char* state = static_cast<char*>(destination);
  // The id and endpoint fill just 9 of the 16 bytes; clearing first keeps stale memory out of the
  // message.
  std::memset(state, 0, kSerializedStateSize);
  std::memcpy(state, &pipe_id_, sizeof(pipe_id_));
  const int8_t endpoint = static_cast<int8_t>(endpoint_);
  std::memcpy(state + 8, &endpoint, sizeof(endpoint));
  ports[0] = port_.name();
  return true;
}

// False for a second transit of the same end or for a closed one, so an end travels in one message
// at a time.
bool MessagePipeDispatcher::BeginTransit() {
  base::AutoLock hold(lock_);
  if (in_transit_ || port_closed_) return false;
  in_transit_ = true;
  return true;
}

// Finishes a successful transfer. Dropping the listener gives up its reference to this object, so
// the caller must hold one of its own.
void MessagePipeDispatcher::CompleteTransitAndClose() {
  node_controller_->SetPortStatusListener(port_, nullptr);
  base::AutoLock hold(lock_);
  // Both flags must change before CloseLocked: it refuses an end in transit, and would close the
  // port under its new owner if the transfer were not marked.
  port_transferred_ = true;
  in_transit_ = false;
  CloseLocked();
}

void MessagePipeDispatcher::CancelTransit() {
  base::AutoLock hold(lock_);
  in_transit_ = false;
  // SetQuota does not notify during transit, so the watchers catch up here.
  NotifyStateLocked();
}

// The listeners go first, so that the merge is not reported to ends that are already finished. The
// two locks are held in turn, never together, so no order between the two dispatchers is needed.
bool MessagePipeDispatcher::Fuse(MessagePipeDispatcher* other) {
  node_controller_->SetPortStatusListener(port_, nullptr);
  node_controller_->SetPortStatusListener(other->port_, nullptr);
  ports::PortRef port0;
  {
    base::AutoLock hold(lock_);
    port0 = port_;
    // Marked closed without ClosePort, because the merge still needs the port. The mark stays even
    // when the merge fails, and a later Close of either end is refused.
    port_closed_ = true;
    NotifyClosedLocked();
  }
  ports::PortRef port1;
  {
    base::AutoLock hold(other->lock_);
    port1 = other->port_;
    other->port_closed_ = true;
    other->NotifyClosedLocked();
  }
  return node_controller_->MergeLocalPorts(port0, port1) == ports::kPortsOk;
}

void MessagePipeDispatcher::NotifyStateLocked() { watchers_.NotifyState(GetSignalsStateLocked()); }

void MessagePipeDispatcher::NotifyStateAfterTransfer() {
  // The port changed before this load: a watcher added since computed its
  // state after the change, or set the flag before this end's port lock
  // was last released, so the load sees it.
  if (!watched_.load(std::memory_order_seq_cst)) return;
  base::AutoLock hold(lock_);
  NotifyStateLocked();
}

void MessagePipeDispatcher::NotifyClosedLocked() { watchers_.NotifyClosed(); }

void MessagePipeDispatcher::OnPortStatusChanged() {
  // Unwatched, the one change that still counts is the peer's closure,
  // which the signal computation marks in the trace once; any other new
  // state nobody can hear of. (A closed peer never reopens, so a skipped
  // computation would have left the marks as they are.)
  if (!watched_.load(std::memory_order_seq_cst)) {
    ports::PortStatus status;
    if (node_controller_->node()->GetPortStatus(port_, &status) == ports::kPortsOk &&
        !status.peer_closed) {
      return;
    }
  }
  base::AutoLock hold(lock_);
  // A call that began before the listener was removed can get the lock only after the transfer;
  // the watchers have by then been told of the closure, and the port's status no longer concerns
  // this end.
  if (port_transferred_) return;
  NotifyStateLocked();
}

}  // namespace vyro::core
