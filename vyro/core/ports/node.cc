#include "vyro/core/ports/node.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/check.h"
#include "base/logging.h"
#include "vyro/core/ports/port_locker.h"

namespace vyro::core::ports {

namespace {

// The source file that the node's two ERROR lines name.
constexpr char kNodeSourceFile[] = "..\\..\\vyro\\core\\ports\\node.cc";

template <typename T>
std::unique_ptr<T> Downcast(ScopedEvent event) {
  return std::unique_ptr<T>(static_cast<T*>(event.release()));
}

// The ports one send locks without touching the heap: the sending port
// and up to three carried ones.
constexpr size_t kInlineLockedPorts = 4;

// The most times ports of one node pass one event on before it leaves the
// node. A bypass request or closure passes each port of its way once, and
// few ports of one pipe's way stand on one node side by side; one that is
// passed on more goes round a cycle of our own ports, each pass one call
// deeper into this thread's stack.
constexpr uint32_t kMaxLocalPasses = 64;

bool IsProxyState(PortState state) {
  return state == PortState::kBuffering || state == PortState::kProxying;
}

}  // namespace

Node::Node(const NodeName& name, NodeDelegate* delegate) : name_(name), delegate_(delegate) {}

Node::~Node() = default;

bool Node::CanShutDownCleanly() {
  base::AutoLock hold(ports_lock_);
  for (auto& [name, port] : ports_) {
    base::AutoLock port_hold(port->lock);
    if (port->peer_node != name_ && port->state != PortState::kReceiving &&
        port->state != PortState::kClosed) {
      return false;
    }
  }
  return true;
}

int Node::FindPort(const PortName& name, PortRef* port_ref) {
  base::RefPtr<Port> port;
  {
    base::AutoLock hold(ports_lock_);
    auto it = ports_.find(name);
    if (it == ports_.end()) return kPortsErrorUnknownPort;
    port = it->second;
  }
  // Dropping what `port_ref` held may destroy a port: no lock is held.
  *port_ref = PortRef(name, std::move(port));
  return kPortsOk;
}

int Node::CreateUninitializedPort(PortRef* port_ref) {
  PortName name;
  GenerateRandomPortName(&name);
  base::RefPtr<Port> port = base::MakeRefCounted<Port>(1, 1);
  int rv = AddPortWithName(name, port);
  if (rv != kPortsOk) return rv;
  *port_ref = PortRef(name, std::move(port));
  return kPortsOk;
}

int Node::InitializePort(const PortRef& port_ref, const NodeName& peer_node,
                         const PortName& peer_port, const NodeName& prev_node,
                         const PortName& prev_port) {
  {
    base::AutoLock hold(ports_lock_);
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state != PortState::kUninitialized) return kPortsErrorUnexpectedState;
    port->state = PortState::kReceiving;
    UpdatePortPeerAddress(port_ref.name(), port, peer_node, peer_port);
    port->prev_node = prev_node;
    port->prev_port = prev_port;
  }
  delegate_->PortStatusChanged(port_ref);
  return kPortsOk;
}

int Node::CreatePortPair(PortRef* port0_ref, PortRef* port1_ref) {
  int rv = CreateUninitializedPort(port0_ref);
  if (rv != kPortsOk) return rv;
  rv = CreateUninitializedPort(port1_ref);
  if (rv != kPortsOk) return rv;
  rv = InitializePort(*port0_ref, name_, port1_ref->name(), name_, port1_ref->name());
  if (rv != kPortsOk) return rv;
  return InitializePort(*port1_ref, name_, port0_ref->name(), name_, port0_ref->name());
}

int Node::SetUserData(const PortRef& port_ref, base::RefPtr<UserData> user_data) {
  base::RefPtr<UserData> dropped;
  int rv = kPortsOk;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state == PortState::kClosed) {
      dropped = std::move(user_data);
      rv = kPortsErrorUnexpectedState;
    } else {
      dropped = std::move(port->user_data);
      port->user_data = std::move(user_data);
    }
  }
  // The refused or replaced object goes here, with no lock held.
  return rv;
}

int Node::GetUserData(const PortRef& port_ref, base::RefPtr<UserData>* user_data) {
  base::RefPtr<UserData> data;
  {
    SinglePortLocker locker(&port_ref);
    if (locker.port()->state == PortState::kClosed) return kPortsErrorUnexpectedState;
    data = locker.port()->user_data;
  }
  *user_data = std::move(data);
  return kPortsOk;
}

int Node::ClosePort(const PortRef& port_ref) {
  UserMessages undelivered;
  PendingMessages pending;
  NodeName peer_node;
  PortName peer_port;
  uint64_t last_seq = 0;
  uint64_t control_seq = 0;
  bool was_receiving = false;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    switch (port->state) {
      case PortState::kUninitialized:
        break;
      case PortState::kReceiving:
        was_receiving = true;
        port->state = PortState::kClosed;
        last_seq = port->next_seq_to_send - 1;
        peer_node = port->peer_node;
        peer_port = port->peer_port;
        control_seq = port->next_control_seq_to_send++;
        port->message_queue.TakeAllMessages(&undelivered);
        port->TakePendingMessages(&pending);
        break;
      default:
        return kPortsErrorUnexpectedState;
    }
  }
  ErasePort(port_ref.name());
  if (was_receiving) {
    delegate_->ForwardEvent(peer_node, std::make_unique<PeerClosedEvent>(
                                           peer_port, port_ref.name(), control_seq, last_seq));
    CloseCarriedPortsAndDestroy(std::move(undelivered));
    DropPendingMessages(std::move(pending));
  }
  return kPortsOk;
}

void Node::DropPendingMessages(PendingMessages messages) {
  for (auto& [from_node, message] : messages)
    OnUserMessage(PortRef(), from_node, std::move(message));
}

int Node::GetPortStatus(const PortRef& port_ref, PortStatus* port_status) {
  SinglePortLocker locker(&port_ref);
  Port* port = locker.port();
  if (port->state != PortState::kReceiving) return kPortsErrorUnexpectedState;
  port_status->has_messages = port->message_queue.HasNextMessage();
  port_status->receiving_messages = CanAcceptMoreMessages(port);
  port_status->peer_closed = port->peer_closed;
  port_status->peer_remote = port->peer_node != name_;
  port_status->queued_message_count = port->message_queue.queued_message_count();
  port_status->queued_num_bytes = port->message_queue.queued_num_bytes();
  port_status->unacknowledged_message_count =
      port->next_seq_to_send - port->last_seq_acknowledged - 1;
  return kPortsOk;
}

int Node::TakeNextMessage(const PortRef& port_ref, std::unique_ptr<UserMessageEvent>* message) {
  message->reset();
  ScopedEvent ack;
  NodeName ack_node;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state != PortState::kReceiving) return kPortsErrorUnexpectedState;
    if (!CanAcceptMoreMessages(port)) return kPortsErrorPeerClosed;
    port->message_queue.GetNextMessage(message);
    if (*message) {
      if ((*message)->sequence_num() == port->seq_to_acknowledge) {
        ack = std::make_unique<ReadAckEvent>(port->peer_port, port_ref.name(),
                                             port->next_control_seq_to_send++,
                                             port->seq_to_acknowledge);
        ack_node = port->peer_node;
      }
      port->message_queue.MessageProcessed();
    }
  }
  if (ack) delegate_->ForwardEvent(ack_node, std::move(ack));
  if (*message) {
    // The ports this message brought may now tell their user about their
    // own messages. A carried port that is gone meanwhile (closed by an
    // event) is skipped: its name leads nowhere.
    for (size_t i = 0; i < (*message)->num_ports(); ++i) {
      PortRef carried;
      if (FindPort((*message)->ports()[i], &carried) != kPortsOk) continue;
      SinglePortLocker locker(&carried);
      locker.port()->message_queue.set_signalable(true);
    }
    (*message)->set_sequence_num(0);
  }
  return kPortsOk;
}

int Node::SendUserMessage(const PortRef& port_ref, std::unique_ptr<UserMessageEvent> message) {
  message->set_from_port(port_ref.name());
  int rv = kPortsOk;
  for (size_t i = 0; i < message->num_ports(); ++i) {
    if (message->ports()[i] == port_ref.name()) rv = kPortsErrorCannotSendSelf;
  }
  if (rv == kPortsOk) {
    NodeName target;
    rv = PrepareToForwardUserMessage(port_ref, PortState::kReceiving, false, message.get(),
                                     &target);
    if (rv == kPortsOk) {
      if (target == name_) {
        AcceptEvent(name_, std::move(message));
      } else {
        delegate_->ForwardEvent(target, std::move(message));
      }
      return kPortsOk;
    }
  }
  for (size_t i = 0; i < message->num_ports(); ++i) {
    if (message->ports()[i] == port_ref.name()) continue;
    PortRef carried;
    if (FindPort(message->ports()[i], &carried) == kPortsOk) ClosePort(carried);
  }
  return rv;
}

int Node::SetReadAckRequestInterval(const PortRef& port_ref, uint64_t interval) {
  ScopedEvent request;
  NodeName node;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state != PortState::kReceiving) return kPortsErrorUnexpectedState;
    port->ack_request_interval = interval;
    if (interval != 0) {
      request = std::make_unique<ReadAckRequestEvent>(
          port->peer_port, port_ref.name(), port->next_control_seq_to_send++,
          port->last_seq_acknowledged + interval);
      node = port->peer_node;
    }
  }
  if (request) delegate_->ForwardEvent(node, std::move(request));
  return kPortsOk;
}

int Node::AcceptEvent(const NodeName& from_node, ScopedEvent event) {
  PortRef port_ref;
  FindPort(event->port_name(), &port_ref);
  PortsEvent::Type type = event->type();
  bool unordered = type == PortsEvent::Type::kPortAccepted ||
                   type == PortsEvent::Type::kMergePort ||
                   (type == PortsEvent::Type::kBypassProxy && !event->port_name().is_valid()) ||
                   !port_ref.is_valid();
  if (unordered) return DispatchEvent(port_ref, from_node, std::move(event));

  // A user message sent on this node to a receiving port that takes it
  // needs nothing outside the port's lock before it is queued: it is queued
  // under the lock that found it in order, and the port moves on to its
  // next event there too.
  bool has_next_message = false;
  NodeName queued_from;
  ScopedEvent queued;
  bool misbehaved = false;
  PendingMessages dropped_messages;
  std::vector<ScopedEvent> dropped_events;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (!port->IsNextEvent(from_node, *event)) {
      if (from_node == name_ || port->HeldEventCount(from_node) < kMaxHeldEventsFromOneNode) {
        port->BufferEvent(from_node, std::move(event));
        return kPortsOk;
      }
      port->TakeHeldEvents(from_node, &dropped_messages, &dropped_events);
      misbehaved = true;
    } else if (type == PortsEvent::Type::kUserMessage && from_node == name_ &&
               port->state == PortState::kReceiving && CanAcceptMoreMessages(port)) {
      port->message_queue.AcceptMessage(Downcast<UserMessageEvent>(std::move(event)),
                                        &has_next_message);
      ++port->next_control_seq_to_receive;
      port->NextQueuedEvent(&queued_from, &queued);
    }
  }
  if (misbehaved) {
    // Dropped as if they had come for no port, with no lock held: the ports
    // the messages carry are closed.
    if (event->type() == PortsEvent::Type::kUserMessage) {
      dropped_messages.emplace_back(from_node, Downcast<UserMessageEvent>(std::move(event)));
    }
    event.reset();
    dropped_events.clear();
    DropPendingMessages(std::move(dropped_messages));
    return kPortsErrorSenderMisbehaved;
  }
  int rv = kPortsOk;
  if (event) {
    rv = DispatchEvent(port_ref, from_node, std::move(event));
  } else {
    if (has_next_message) delegate_->PortStatusChanged(port_ref);
    if (!queued) return kPortsOk;
    DispatchEvent(port_ref, queued_from, std::move(queued));
  }
  for (;;) {
    NodeName next_from;
    ScopedEvent next;
    {
      SinglePortLocker locker(&port_ref);
      ++locker.port()->next_control_seq_to_receive;
      locker.port()->NextQueuedEvent(&next_from, &next);
    }
    if (!next) break;
    DispatchEvent(port_ref, next_from, std::move(next));
  }
  return rv;
}

int Node::DispatchEvent(const PortRef& port_ref, const NodeName& from_node, ScopedEvent event) {
  switch (event->type()) {
    case PortsEvent::Type::kUserMessage:
      return OnUserMessage(port_ref, from_node, Downcast<UserMessageEvent>(std::move(event)));
    case PortsEvent::Type::kPortAccepted:
      if (!port_ref.is_valid()) return kPortsErrorUnknownPort;
      return OnPortAccepted(port_ref);
    case PortsEvent::Type::kBypassProxy:
      return OnBypassProxy(port_ref, from_node, Downcast<BypassProxyEvent>(std::move(event)));
    case PortsEvent::Type::kBypassProxyAck:
      return OnBypassProxyAck(port_ref, Downcast<BypassProxyAckEvent>(std::move(event)));
    case PortsEvent::Type::kPeerClosed:
      OnPeerClosed(port_ref, from_node, Downcast<PeerClosedEvent>(std::move(event)));
      return kPortsOk;
    case PortsEvent::Type::kMergePort:
      return OnMergePort(port_ref, Downcast<MergePortEvent>(std::move(event)));
    case PortsEvent::Type::kReadAckRequest:
      return OnReadAckRequest(port_ref, Downcast<ReadAckRequestEvent>(std::move(event)));
    case PortsEvent::Type::kReadAck:
      OnReadAck(port_ref, Downcast<ReadAckEvent>(std::move(event)));
      return kPortsOk;
    case PortsEvent::Type::kUpdatePreviousPeer:
      return OnUpdatePreviousPeer(port_ref, Downcast<UpdatePreviousPeerEvent>(std::move(event)));
  }
  base::TriggerNotReached();
  return kPortsErrorNotImplemented;
}

// Ports: adding, erasing, accepting.

int Node::AddPortWithName(const PortName& name, base::RefPtr<Port> port) {
  base::AutoLock hold(ports_lock_);
  // The port map is asked first, so that a refused name leaves no entry in
  // the peer-port map (which lists only ports of the port map).
  if (ports_.find(name) != ports_.end()) return kPortsErrorPortExists;
  // The port is new and not shared yet: its fields need no lock.
  if (port->peer_port.is_valid())
    AddToPeerPortMap(name, port.get(), port->peer_node, port->peer_port);
  ports_.emplace(name, std::move(port));
  return kPortsOk;
}

void Node::ErasePort(const PortName& name) {
  base::RefPtr<Port> port;
  {
    base::AutoLock hold(ports_lock_);
    auto it = ports_.find(name);
    if (it == ports_.end()) return;
    port = std::move(it->second);
    ports_.erase(it);
    RemoveFromPeerPortMap(name, port.get());
  }
  UserMessages messages;
  {
    PortRef port_ref(name, port);
    SinglePortLocker locker(&port_ref);
    port->message_queue.TakeAllMessages(&messages);
  }
  // `messages`, and the port itself when this was its last reference, are
  // destroyed here with no lock held.
}

int Node::AcceptPort(const PortName& port_name, const PortDescriptor& port_descriptor) {
  base::RefPtr<Port> port = base::MakeRefCounted<Port>(port_descriptor.next_seq_to_send,
                                                       port_descriptor.next_seq_to_receive);
  port->state = PortState::kReceiving;
  port->peer_node = port_descriptor.peer_node;
  port->peer_port = port_descriptor.peer_port;
  port->prev_node = port_descriptor.referring_node;
  port->prev_port = port_descriptor.referring_port;
  port->last_seq_to_receive = port_descriptor.last_seq_to_receive;
  port->peer_closed = port_descriptor.peer_closed;
  port->message_queue.set_signalable(false);
  int rv = AddPortWithName(port_name, std::move(port));
  if (rv != kPortsOk) return rv;
  delegate_->ForwardEvent(port_descriptor.referring_node,
                          std::make_unique<PortAcceptedEvent>(port_descriptor.referring_port,
                                                              kInvalidPortName,
                                                              kInvalidSequenceNum));
  // Its peer's node was lost before the port got here.
  if (IsLostNode(port_descriptor.peer_node))
    DestroyAllPortsWithPeer(port_descriptor.peer_node, port_descriptor.peer_port);
  return kPortsOk;
}

// User messages.

bool Node::CanAcceptMoreMessages(const Port* port) {
  if (port->state == PortState::kClosed) return false;
  if (!port->peer_closed && !port->remove_on_last_message) return true;
  if (port->peer_lost) return port->message_queue.HasNextMessage();
  return port->last_seq_to_receive != port->message_queue.next_sequence_num() - 1;
}

int Node::AcceptCarriedPorts(const NodeName& from_node, std::unique_ptr<UserMessageEvent>* message) {
  if (from_node == name_) return kPortsOk;
  std::vector<PortName> accepted;
  for (size_t i = 0; i < (*message)->num_ports(); ++i) {
    int rv = AcceptPort((*message)->ports()[i], (*message)->port_descriptors()[i]);
    if (rv == kPortsOk) {
      accepted.push_back((*message)->ports()[i]);
      continue;
    }
    // Refused (a carried name collides with a port of ours, say). The
    // ports already made from this message are closed, and the message
    // is destroyed with its carried names cleared, so that nothing that
    // tears its body down can resolve them against our own ports.
    for (size_t j = 0; j < (*message)->num_ports(); ++j) (*message)->ports()[j] = kInvalidPortName;
    for (const PortName& name : accepted) {
      PortRef carried;
      if (FindPort(name, &carried) == kPortsOk) ClosePort(carried);
    }
    message->reset();
    return rv;
  }
  return kPortsOk;
}

int Node::OnUserMessage(const PortRef& port_ref, const NodeName& from_node,
                        std::unique_ptr<UserMessageEvent> message) {
  if (int rv = AcceptCarriedPorts(from_node, &message); rv != kPortsOk) return rv;

  bool accepted = false;
  bool has_next_message = false;
  PortState state = PortState::kUninitialized;
  if (port_ref.is_valid()) {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    state = port->state;
    if (CanAcceptMoreMessages(port)) {
      port->message_queue.AcceptMessage(std::move(message), &has_next_message);
      accepted = true;
      if (IsProxyState(state)) has_next_message = false;
    }
  }
  if (accepted) {
    int rv = kPortsOk;
    if (state == PortState::kProxying) {
      rv = ForwardUserMessagesFromProxy(port_ref);
      TryRemoveProxy(port_ref);
    }
    if (has_next_message) delegate_->PortStatusChanged(port_ref);
    return rv;
  }
  // Not taken (no such port, closed, or past its last message): the ports
  // it carries are closed so that nothing is orphaned.
  UserMessages dropped;
  dropped.push_back(std::move(message));
  CloseCarriedPortsAndDestroy(std::move(dropped));
  return kPortsOk;
}

void Node::CloseCarriedPortsAndDestroy(UserMessages messages) {
  for (const std::unique_ptr<UserMessageEvent>& message : messages) {
    for (size_t i = 0; i < message->num_ports(); ++i) {
      PortRef carried;
      if (FindPort(message->ports()[i], &carried) == kPortsOk) ClosePort(carried);
    }
  }
  messages.clear();
}

int Node::PrepareToForwardUserMessage(const PortRef& forwarding_port_ref,
                                      PortState expected_port_state, bool ignore_closed_peer,
                                      UserMessageEvent* message, NodeName* forward_to_node) {
  std::vector<PendingPreviousPeerUpdate> updates;
  NodeName target;
  bool remote = false;
  // A send first goes as one that stays on the node, the usual case, which
  // needs no look at the peer before the ports lock: peers change only
  // under that lock too, so the guess is checked there, before any port is
  // locked or looked up, and a wrong one takes the road below from the top.
  bool assume_local = expected_port_state == PortState::kReceiving;
  for (;;) {
    if (assume_local) {
      target = name_;
    } else {
      SinglePortLocker locker(&forwarding_port_ref);
      target = locker.port()->peer_node;
    }
    // The body may run outside code here: no lock is held.
    if (target != name_ && !message->NotifyWillBeRoutedExternally()) {
      if (base::ShouldEmitLogMessage(base::LOGGING_ERROR)) {
        base::LogMessage(kNodeSourceFile, 1527, base::LOGGING_ERROR).stream()
            << "NotifyWillBeRoutedExternally failed unexpectedly.";
      }
      return kPortsErrorUnexpectedState;
    }

    base::AutoLock hold(ports_lock_);
    if (assume_local) {
      assume_local = false;
      CHECK(forwarding_port_ref.port());
      if (forwarding_port_ref.port()->peer_node != name_) continue;
    }
    // Inline room for the usual message, which carries few ports or none,
    // keeps the send free of heap work here.
    absl::InlinedVector<PortRef, kInlineLockedPorts> port_refs;
    port_refs.reserve(message->num_ports() + 1);
    port_refs.push_back(forwarding_port_ref);
    for (size_t i = 0; i < message->num_ports(); ++i) {
      auto it = ports_.find(message->ports()[i]);
      // A carried port that is gone (an event closed it while the message
      // waited in a proxy) makes this message fail; it never stops us.
      if (it == ports_.end()) return kPortsErrorUnknownPort;
      port_refs.emplace_back(message->ports()[i], it->second);
    }
    absl::InlinedVector<const PortRef*, kInlineLockedPorts> lock_order;
    for (const PortRef& ref : port_refs) lock_order.push_back(&ref);
    PortLocker locker(lock_order.data(), lock_order.size());

    Port* forwarding_port = forwarding_port_ref.port();
    if (forwarding_port->peer_node != target) {
      // The peer moved meanwhile; a message that was to stay here may now
      // leave the node and must be asked first.
      if (target == name_) continue;
      target = forwarding_port->peer_node;
    }
    remote = target != name_;

    if (forwarding_port->state != expected_port_state) return kPortsErrorUnexpectedState;
    if (forwarding_port->peer_closed && !ignore_closed_peer) return kPortsErrorPeerClosed;

    bool numbered_here = false;
    if (message->sequence_num() == 0) {
      message->set_sequence_num(forwarding_port->next_seq_to_send++);
      numbered_here = true;
    }
    for (size_t i = 0; i < message->num_ports(); ++i) {
      const Port* carried = port_refs[i + 1].port();
      int rv = kPortsOk;
      if (carried->state != PortState::kReceiving) {
        rv = kPortsErrorUnexpectedState;
      } else if (message->ports()[i] == forwarding_port->peer_port) {
        rv = kPortsErrorCannotSendPeer;
      }
      if (rv != kPortsOk) {
        // Only a number given here is taken back: a forwarded message keeps
        // the number its sender gave it.
        if (numbered_here) --forwarding_port->next_seq_to_send;
        return rv;
      }
    }

    if (remote) {
      for (size_t i = 0; i < message->num_ports(); ++i) {
        PortName old_name = port_refs[i + 1].name();
        PortName new_name;
        PendingPreviousPeerUpdate update;
        ConvertToProxy(old_name, port_refs[i + 1].port(), target, &new_name,
                       &message->port_descriptors()[i], &update);
        message->ports()[i] = new_name;
        updates.push_back(update);
      }
    }

    *forward_to_node = target;
    message->set_port_name(forwarding_port->peer_port);
    message->set_from_port(forwarding_port_ref.name());
    message->set_control_seq(forwarding_port->next_control_seq_to_send++);
    break;
  }

  for (const PendingPreviousPeerUpdate& update : updates) {
    delegate_->ForwardEvent(update.receiver, std::make_unique<UpdatePreviousPeerEvent>(
                                                 update.port, update.from_port,
                                                 update.sequence_num, update.new_prev_node,
                                                 update.new_prev_port));
  }
  if (remote) {
    for (size_t i = 0; i < message->num_ports(); ++i) {
      const PortDescriptor& descriptor = message->port_descriptors()[i];
      if (descriptor.peer_node != name_) continue;
      PortRef local_peer;
      if (FindPort(descriptor.peer_port, &local_peer) == kPortsOk)
        delegate_->PortStatusChanged(local_peer);
    }
  }
  return kPortsOk;
}

void Node::ConvertToProxy(const PortName& port_name, Port* port, const NodeName& target,
                          PortName* new_name, PortDescriptor* descriptor,
                          PendingPreviousPeerUpdate* update) {
  GenerateRandomPortName(new_name);
  update->receiver = port->peer_node;
  update->port = port->peer_port;
  update->from_port = port_name;
  update->sequence_num = port->next_control_seq_to_send++;
  update->new_prev_node = target;
  update->new_prev_port = *new_name;

  port->state = PortState::kBuffering;
  if (port->peer_closed) port->remove_on_last_message = true;

  *descriptor = PortDescriptor();
  descriptor->peer_node = port->peer_node;
  descriptor->peer_port = port->peer_port;
  descriptor->referring_node = name_;
  descriptor->referring_port = port_name;
  descriptor->next_seq_to_send = port->next_seq_to_send;
  descriptor->next_seq_to_receive = port->message_queue.next_sequence_num();
  descriptor->last_seq_to_receive = port->last_seq_to_receive;
  descriptor->peer_closed = port->peer_closed;

  // The proxy left here now sends to its new self at the destination.
  UpdatePortPeerAddress(port_name, port, target, *new_name);
}

// Proxies and ordering.

int Node::OnPortAccepted(const PortRef& port_ref) {
  std::deque<std::pair<NodeName, ScopedEvent>> buffered;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state != PortState::kBuffering) return kPortsErrorUnexpectedState;
    port->state = PortState::kProxying;
    buffered.swap(port->buffered_events);
  }
  for (auto& [target, event] : buffered) delegate_->ForwardEvent(target, std::move(event));

  // A message that failed to pass is that message's error; the proxy
  // carries on towards its removal all the same.
  int rv = ForwardUserMessagesFromProxy(port_ref);
  MaybeForwardAckRequest(port_ref);

  bool remove_on_last_message;
  {
    SinglePortLocker locker(&port_ref);
    if (locker.port()->state != PortState::kProxying) return kPortsErrorUnexpectedState;
    remove_on_last_message = locker.port()->remove_on_last_message;
  }
  if (remove_on_last_message) {
    TryRemoveProxy(port_ref);
  } else {
    InitiateProxyRemoval(port_ref);
  }
  DestroyProxyIfPreviousPeerLost(port_ref);
  return rv;
}

void Node::DestroyProxyIfPreviousPeerLost(const PortRef& port_ref) {
  NodeName prev_node;
  PortName prev_port;
  {
    SinglePortLocker locker(&port_ref);
    if (!IsProxyState(locker.port()->state)) return;
    prev_node = locker.port()->prev_node;
    prev_port = locker.port()->prev_port;
  }
  if (IsLostNode(prev_node)) DestroyProxiesWithPrevious(prev_node, prev_port);
}

int Node::ForwardUserMessagesFromProxy(const PortRef& port_ref) {
  int result = kPortsOk;
  for (;;) {
    std::unique_ptr<UserMessageEvent> message;
    {
      SinglePortLocker locker(&port_ref);
      locker.port()->message_queue.GetNextMessage(&message);
    }
    if (!message) return result;
    NodeName target;
    int rv = PrepareToForwardUserMessage(port_ref, PortState::kProxying, true, message.get(),
                                         &target);
    {
      SinglePortLocker locker(&port_ref);
      locker.port()->message_queue.MessageProcessed();
    }
    if (rv != kPortsOk) {
      // The message fails alone: the ports it carries that are still here
      // are closed, not left without an owner, and the messages behind it
      // still pass, so that the proxy can go once its last one has.
      if (result == kPortsOk) result = rv;
      UserMessages failed;
      failed.push_back(std::move(message));
      CloseCarriedPortsAndDestroy(std::move(failed));
      continue;
    }
    delegate_->ForwardEvent(target, std::move(message));
  }
}

void Node::InitiateProxyRemoval(const PortRef& port_ref) {
  NodeName peer_node;
  PortName peer_port;
  uint64_t control_seq;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state == PortState::kClosed) return;
    peer_node = port->peer_node;
    peer_port = port->peer_port;
    control_seq = port->next_control_seq_to_send++;
  }
  delegate_->ForwardEvent(peer_node, std::make_unique<BypassProxyEvent>(
                                         peer_port, port_ref.name(), control_seq, name_,
                                         port_ref.name(), peer_node, peer_port));
}

int Node::OnBypassProxy(const PortRef& port_ref, const NodeName& from_node,
                        std::unique_ptr<BypassProxyEvent> event) {
  if (!event->port_name().is_valid()) {
    // The broadcast of a dead proxy. It always names the proxy's port: one
    // without would destroy every port that points at the node, as if the
    // node were lost. A dead proxy of this node was handled where it died
    // (the broker echoes our own broadcast back): from another node such an
    // announcement would only cut this node's live pipes, its pipes within
    // itself among them.
    if (!event->proxy_port().is_valid()) return kPortsErrorSenderMisbehaved;
    if (event->proxy_node() == name_ && from_node != name_) return kPortsOk;
    DestroyAllPortsWithPeer(event->proxy_node(), event->proxy_port());
    DestroyProxiesWithPrevious(event->proxy_node(), event->proxy_port());
    return kPortsOk;
  }
  if (!port_ref.is_valid()) return kPortsOk;

  ScopedEvent ack;
  NodeName ack_node;
  ScopedEvent pass_on;
  NodeName pass_on_node;
  std::unique_ptr<std::pair<NodeName, ScopedEvent>> replaced;
  bool peer_changed = false;
  {
    base::AutoLock hold(ports_lock_);
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->peer_node == event->proxy_node() && port->peer_port == event->proxy_port()) {
      if (port->state == PortState::kReceiving) {
        uint64_t control_seq = port->next_control_seq_to_send++;
        UpdatePortPeerAddress(port_ref.name(), port, event->proxy_target_node(),
                              event->proxy_target_port());
        ack = std::make_unique<BypassProxyAckEvent>(event->proxy_port(), port_ref.name(),
                                                    control_seq, port->next_seq_to_send - 1);
        ack_node = event->proxy_node();
        peer_changed = true;
      } else {
        // This port is not receiving (a proxy itself): the asking proxy is
        // told to ask again once this one is removed.
        replaced = std::move(port->event_on_removal);
        port->event_on_removal = std::make_unique<std::pair<NodeName, ScopedEvent>>(
            event->proxy_node(),
            std::make_unique<BypassProxyAckEvent>(event->proxy_port(), port_ref.name(),
                                                  kInvalidSequenceNum, kInvalidSequenceNum));
      }
    } else if ((name_ == event->proxy_node() && port_ref.name() == event->proxy_port()) ||
               (port->peer_node == from_node && port->peer_port == event->from_port()) ||
               (name_ == event->proxy_target_node() &&
                port_ref.name() == event->proxy_target_port() &&
                !(from_node == event->proxy_node() && event->from_port() == event->proxy_port())) ||
               event->local_pass_count() >= kMaxLocalPasses ||
               port->passed_bypasses >= kMaxBypassPasses) {
      // The request went all the way round to the proxy it names or to the
      // port that proxy sends to (which it leaves first, straight from the
      // proxy), would go straight back to the port it came from, or keeps
      // coming by: no port of this cycle points at that proxy, and passing
      // it on would circle for ever.
    } else {
      event->CountLocalPass();
      ++port->passed_bypasses;
      event->set_port_name(port->peer_port);
      event->set_from_port(port_ref.name());
      event->set_control_seq(port->next_control_seq_to_send++);
      if (port->state == PortState::kBuffering) {
        port->buffered_events.emplace_back(port->peer_node, std::move(event));
      } else {
        pass_on_node = port->peer_node;
        pass_on = std::move(event);
      }
    }
  }
  if (ack) delegate_->ForwardEvent(ack_node, std::move(ack));
  if (pass_on) delegate_->ForwardEvent(pass_on_node, std::move(pass_on));
  if (peer_changed) {
    MaybeResendAck(port_ref);
    MaybeResendAckRequest(port_ref);
    delegate_->PortStatusChanged(port_ref);
    // The new peer is on a node already lost: the port hears of it as if
    // the loss came now.
    if (IsLostNode(event->proxy_target_node()))
      DestroyAllPortsWithPeer(event->proxy_target_node(), event->proxy_target_port());
  }
  return kPortsOk;
}

int Node::OnBypassProxyAck(const PortRef& port_ref, std::unique_ptr<BypassProxyAckEvent> event) {
  if (!port_ref.is_valid()) return kPortsErrorUnknownPort;
  bool erase = false;
  bool ask_again = false;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    switch (port->state) {
      case PortState::kClosed:
        erase = true;
        break;
      case PortState::kProxying:
        if (event->last_seq() == kInvalidSequenceNum) {
          ask_again = true;
        } else {
          port->remove_on_last_message = true;
          port->last_seq_to_receive = event->last_seq();
        }
        break;
      default:
        return kPortsErrorUnexpectedState;
    }
  }
  if (erase) {
    ErasePort(port_ref.name());
  } else if (ask_again) {
    InitiateProxyRemoval(port_ref);
  } else {
    TryRemoveProxy(port_ref);
  }
  return kPortsOk;
}

void Node::TryRemoveProxy(const PortRef& port_ref) {
  ScopedEvent update;
  NodeName update_node;
  std::unique_ptr<std::pair<NodeName, ScopedEvent>> on_removal;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state == PortState::kClosed || !port->remove_on_last_message) return;
    // A last message it has already passed (a closure that named one below
    // what came, which no well-behaved sender writes) never comes: the
    // proxy goes at once rather than stay for ever.
    if (port->peer_lost ? port->message_queue.HasNextMessage()
                        : port->last_seq_to_receive >
                              port->message_queue.next_sequence_num() - 1) {
      return;
    }
    on_removal = std::move(port->event_on_removal);
    if (on_removal) on_removal->second->set_control_seq(port->next_control_seq_to_send++);
    update = std::make_unique<UpdatePreviousPeerEvent>(port->peer_port, port_ref.name(),
                                                       port->next_control_seq_to_send++,
                                                       port->prev_node, port->prev_port);
    update_node = port->peer_node;
    // Removed once: a second call (another thread, or a handler further
    // down this one) finds it closed and sends nothing again.
    port->state = PortState::kClosed;
  }
  delegate_->ForwardEvent(update_node, std::move(update));
  ErasePort(port_ref.name());
  if (on_removal) delegate_->ForwardEvent(on_removal->first, std::move(on_removal->second));
}

int Node::OnPeerClosed(const PortRef& port_ref, const NodeName& from_node,
                       std::unique_ptr<PeerClosedEvent> event) {
  if (!port_ref.is_valid()) return kPortsOk;
  bool notify = false;
  bool try_remove = false;
  bool erase = false;
  ScopedEvent pass_on;
  NodeName target;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    port->peer_closed = true;
    port->last_seq_to_receive = event->last_seq();
    if (port->state == PortState::kReceiving) {
      // Passed on along the other half of the cycle, the event reaches only
      // proxies that wait for this port's last message.
      event->set_last_seq(port->next_seq_to_send - 1);
      port->last_seq_acknowledged = port->next_seq_to_send - 1;
      notify = true;
    } else if (port->state == PortState::kClosed) {
      erase = true;
    } else {
      port->remove_on_last_message = true;
      try_remove = port->state == PortState::kProxying;
    }
    // Passed on towards proxies that wait for a last message; never
    // straight back to the port it came from, which would pass it back
    // again for ever, nor once closures keep coming by: they circle a cycle
    // of ports with no gap to end in.
    bool back_to_sender = port->peer_node == from_node && port->peer_port == event->from_port();
    if (!back_to_sender && event->local_pass_count() < kMaxLocalPasses &&
        port->passed_closures < kMaxClosurePasses) {
      ++port->passed_closures;
      event->CountLocalPass();
      target = port->peer_node;
      event->set_port_name(port->peer_port);
      event->set_from_port(port_ref.name());
      event->set_control_seq(port->next_control_seq_to_send++);
      if (port->state == PortState::kBuffering) {
        port->buffered_events.emplace_back(target, std::move(event));
      } else {
        pass_on = std::move(event);
      }
    }
  }
  if (try_remove) TryRemoveProxy(port_ref);
  if (erase) ErasePort(port_ref.name());
  if (pass_on) delegate_->ForwardEvent(target, std::move(pass_on));
  if (notify) delegate_->PortStatusChanged(port_ref);
  return kPortsOk;
}

int Node::OnUpdatePreviousPeer(const PortRef& port_ref,
                               std::unique_ptr<UpdatePreviousPeerEvent> event) {
  if (!port_ref.is_valid()) return kPortsErrorUnknownPort;
  if (!event->new_node().is_valid() || !event->new_port().is_valid())
    return kPortsErrorUnexpectedState;
  {
    SinglePortLocker locker(&port_ref);
    locker.port()->prev_node = event->new_node();
    locker.port()->prev_port = event->new_port();
    // The increment that follows this dispatch makes it 1.
    locker.port()->next_control_seq_to_receive = 0;
  }
  // A proxy told of a previous peer on a node already lost can never hear
  // from it, nor be bypassed.
  if (IsLostNode(event->new_node()))
    DestroyProxiesWithPrevious(event->new_node(), event->new_port());
  return kPortsOk;
}

bool Node::IsLostNode(const NodeName& node) {
  base::AutoLock hold(ports_lock_);
  return lost_nodes_.count(node) != 0;
}

// Read acknowledgements.

int Node::OnReadAckRequest(const PortRef& port_ref, std::unique_ptr<ReadAckRequestEvent> event) {
  if (!port_ref.is_valid()) return kPortsErrorUnknownPort;
  ScopedEvent send;
  NodeName node;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state == PortState::kProxying) {
      event->set_port_name(port->peer_port);
      event->set_from_port(port_ref.name());
      event->set_control_seq(port->next_control_seq_to_send++);
      node = port->peer_node;
      send = std::move(event);
    } else {
      uint64_t read = port->message_queue.next_sequence_num() - 1;
      uint64_t requested = event->seq_to_acknowledge();
      if (read >= requested) {
        ScopedEvent ack = std::make_unique<ReadAckEvent>(
            port->peer_port, port_ref.name(), port->next_control_seq_to_send++, read);
        if (port->state == PortState::kBuffering) {
          port->buffered_events.emplace_back(port->peer_node, std::move(ack));
        } else {
          node = port->peer_node;
          send = std::move(ack);
        }
        if (read > port->seq_to_acknowledge) port->seq_to_acknowledge = read;
      } else if (port->seq_to_acknowledge <= read || requested < port->seq_to_acknowledge) {
        port->seq_to_acknowledge = requested;
      }
    }
  }
  if (send) delegate_->ForwardEvent(node, std::move(send));
  return kPortsOk;
}

int Node::OnReadAck(const PortRef& port_ref, std::unique_ptr<ReadAckEvent> event) {
  if (!port_ref.is_valid()) return kPortsOk;
  ScopedEvent request;
  NodeName node;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    uint64_t acknowledged = event->seq_acknowledged();
    if (acknowledged >= port->next_seq_to_send || acknowledged <= port->last_seq_acknowledged)
      return kPortsOk;
    port->last_seq_acknowledged = acknowledged;
    if (port->ack_request_interval != 0 && !port->peer_closed) {
      request = std::make_unique<ReadAckRequestEvent>(
          port->peer_port, port_ref.name(), port->next_control_seq_to_send++,
          acknowledged + port->ack_request_interval);
      node = port->peer_node;
    }
  }
  if (request) delegate_->ForwardEvent(node, std::move(request));
  delegate_->PortStatusChanged(port_ref);
  return kPortsOk;
}

void Node::MaybeResendAck(const PortRef& port_ref) {
  ScopedEvent ack;
  NodeName node;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    uint64_t next = port->message_queue.next_sequence_num();
    if (port->state != PortState::kReceiving || port->seq_to_acknowledge == 0 || next == 1)
      return;
    ack = std::make_unique<ReadAckEvent>(port->peer_port, port_ref.name(),
                                         port->next_control_seq_to_send++, next - 1);
    node = port->peer_node;
  }
  delegate_->ForwardEvent(node, std::move(ack));
}

void Node::MaybeResendAckRequest(const PortRef& port_ref) {
  ScopedEvent request;
  NodeName node;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state != PortState::kReceiving || port->ack_request_interval == 0) return;
    request = std::make_unique<ReadAckRequestEvent>(
        port->peer_port, port_ref.name(), port->next_control_seq_to_send++,
        port->last_seq_acknowledged + port->ack_request_interval);
    node = port->peer_node;
  }
  delegate_->ForwardEvent(node, std::move(request));
}

void Node::MaybeForwardAckRequest(const PortRef& port_ref) {
  ScopedEvent request;
  NodeName node;
  {
    SinglePortLocker locker(&port_ref);
    Port* port = locker.port();
    if (port->state != PortState::kProxying || port->seq_to_acknowledge == 0) return;
    request = std::make_unique<ReadAckRequestEvent>(port->peer_port, port_ref.name(),
                                                    port->next_control_seq_to_send++,
                                                    port->seq_to_acknowledge);
    port->seq_to_acknowledge = 0;
    node = port->peer_node;
  }
  delegate_->ForwardEvent(node, std::move(request));
}

// Merges.

int Node::MergePorts(const PortRef& port_ref, const NodeName& destination_node,
                     const PortName& destination_port) {
  PortName new_name;
  PortDescriptor descriptor;
  PendingPreviousPeerUpdate update;
  {
    base::AutoLock hold(ports_lock_);
    SinglePortLocker locker(&port_ref);
    ConvertToProxy(port_ref.name(), locker.port(), destination_node, &new_name, &descriptor,
                   &update);
  }
  delegate_->ForwardEvent(update.receiver, std::make_unique<UpdatePreviousPeerEvent>(
                                               update.port, update.from_port, update.sequence_num,
                                               update.new_prev_node, update.new_prev_port));
  if (descriptor.peer_node == name_ && destination_node != name_) {
    PortRef local_peer;
    if (FindPort(descriptor.peer_port, &local_peer) == kPortsOk)
      delegate_->PortStatusChanged(local_peer);
  }
  delegate_->ForwardEvent(destination_node,
                          std::make_unique<MergePortEvent>(destination_port, kInvalidPortName,
                                                           kInvalidSequenceNum, new_name,
                                                           descriptor));
  return kPortsOk;
}

int Node::MergeLocalPorts(const PortRef& a, const PortRef& b) {
  return MergePortsInternal(a, b, true);
}

int Node::OnMergePort(const PortRef& port_ref, std::unique_ptr<MergePortEvent> event) {
  // A merge this node cannot take leaves the target as it is: the event may
  // come from any node that knows the target's name.
  int rv = AcceptPort(event->new_port_name(), event->new_port_descriptor());
  if (rv != kPortsOk) return kPortsErrorUnexpectedState;
  PortRef new_port_ref;
  FindPort(event->new_port_name(), &new_port_ref);
  if (!port_ref.is_valid()) {
    if (new_port_ref.is_valid()) ClosePort(new_port_ref);
    return kPortsErrorUnknownPort;
  }
  if (!new_port_ref.is_valid()) return kPortsErrorUnknownPort;

  bool merge_pending;
  {
    SinglePortLocker locker(&port_ref);
    merge_pending = locker.port()->merge_pending;
    locker.port()->merge_pending = false;
  }
  if (merge_pending) return MergePortsInternal(port_ref, new_port_ref, false);

  std::ostringstream name_text;
  AppendNameText(name_text, event->port_name());
  if (base::ShouldEmitLogMessage(base::LOGGING_ERROR)) {
    base::LogMessage(kNodeSourceFile, 1030, base::LOGGING_ERROR).stream()
        << "MergePort called on unexpected port: " << name_text.str();
  }
  // The port made from the event would be owned by nobody.
  ClosePort(new_port_ref);
  return kPortsErrorUnexpectedState;
}

int Node::MergePortsInternal(const PortRef& port0_ref, const PortRef& port1_ref,
                             bool allow_close_on_bad_state) {
  const PortRef* refs[2] = {&port0_ref, &port1_ref};
  Port* port0 = port0_ref.port();
  Port* port1 = port1_ref.port();
  PendingPreviousPeerUpdate update0;
  PendingPreviousPeerUpdate update1;
  uint64_t kept_control_seq0 = 0;
  uint64_t kept_control_seq1 = 0;
  bool close0 = false;
  bool close1 = false;
  bool ok = false;
  // One port given twice cannot be merged with itself (and must not be
  // locked twice).
  if (port0 == port1) {
    bool receiving;
    {
      SinglePortLocker locker(&port0_ref);
      receiving = port0->state == PortState::kReceiving;
    }
    if (receiving || allow_close_on_bad_state) ClosePort(port0_ref);
    return kPortsErrorUnexpectedState;
  }
  {
    base::AutoLock hold(ports_lock_);
    PortLocker locker(refs, 2);
    ok = port0->state == PortState::kReceiving && port1->state == PortState::kReceiving &&
         !(port0->peer_node == name_ && port0->peer_port == port1_ref.name()) &&
         !(port1->peer_node == name_ && port1->peer_port == port0_ref.name()) &&
         port0->next_seq_to_send == 1 && port1->next_seq_to_send == 1;
    if (!ok) {
      close0 = port0->state == PortState::kReceiving || allow_close_on_bad_state;
      close1 = port1->state == PortState::kReceiving || allow_close_on_bad_state;
    } else {
      update0 = {port0->peer_node, port0->peer_port, port0_ref.name(),
                 port0->next_control_seq_to_send++, name_, port1_ref.name()};
      update1 = {port1->peer_node, port1->peer_port, port1_ref.name(),
                 port1->next_control_seq_to_send++, name_, port0_ref.name()};
      SwapPortPeers(port0_ref.name(), port0, port1_ref.name(), port1);
      port0->state = PortState::kProxying;
      port1->state = PortState::kProxying;
      kept_control_seq0 = port0->next_control_seq_to_send;
      kept_control_seq1 = port1->next_control_seq_to_send;
      port0->next_control_seq_to_send = 1;
      port1->next_control_seq_to_send = 1;
      if (port0->peer_closed) port0->remove_on_last_message = true;
      if (port1->peer_closed) port1->remove_on_last_message = true;
    }
  }
  if (!ok) {
    if (close0) ClosePort(port0_ref);
    if (close1) ClosePort(port1_ref);
    return kPortsErrorUnexpectedState;
  }

  int rv = ForwardUserMessagesFromProxy(port0_ref);
  if (rv == kPortsOk) rv = ForwardUserMessagesFromProxy(port1_ref);
  if (rv == kPortsOk) {
    for (const PendingPreviousPeerUpdate* update : {&update0, &update1}) {
      delegate_->ForwardEvent(update->receiver,
                              std::make_unique<UpdatePreviousPeerEvent>(
                                  update->port, update->from_port, update->sequence_num,
                                  update->new_prev_node, update->new_prev_port));
    }
    for (const PortRef* ref : refs) {
      ScopedEvent closure;
      NodeName closure_node;
      bool remove_on_last_message;
      {
        SinglePortLocker locker(ref);
        Port* port = locker.port();
        if (port->remove_on_last_message || port->peer_closed) {
          closure = std::make_unique<PeerClosedEvent>(port->peer_port, ref->name(),
                                                      port->next_control_seq_to_send++,
                                                      port->last_seq_to_receive);
          closure_node = port->peer_node;
        }
        remove_on_last_message = port->remove_on_last_message;
      }
      if (remove_on_last_message) {
        TryRemoveProxy(*ref);
      } else {
        InitiateProxyRemoval(*ref);
      }
      if (closure) delegate_->ForwardEvent(closure_node, std::move(closure));
      DestroyProxyIfPreviousPeerLost(*ref);
    }
    return kPortsOk;
  }

  // A forward failed: undo the swap and close both.
  {
    base::AutoLock hold(ports_lock_);
    PortLocker locker(refs, 2);
    SwapPortPeers(port0_ref.name(), port0, port1_ref.name(), port1);
    port0->remove_on_last_message = false;
    port1->remove_on_last_message = false;
    port0->state = PortState::kReceiving;
    port1->state = PortState::kReceiving;
    port0->next_control_seq_to_send = kept_control_seq0;
    port1->next_control_seq_to_send = kept_control_seq1;
  }
  ClosePort(port0_ref);
  ClosePort(port1_ref);
  return kPortsErrorUnexpectedState;
}

// Lost nodes.

int Node::LostConnectionToNode(const NodeName& node) {
  {
    base::AutoLock hold(ports_lock_);
    lost_nodes_.insert(node);
  }
  DestroyAllPortsWithPeer(node, kInvalidPortName);
  DestroyProxiesWithPrevious(node, kInvalidPortName);
  return kPortsOk;
}

void Node::DestroyAllPortsWithPeer(const NodeName& node_name, const PortName& port_name) {
  QueueHeldMessagesOfPortsWithPeer(node_name, port_name);
  std::vector<PortRef> ports_to_notify;
  std::vector<PortName> dead_proxies;
  UserMessages undelivered;
  PendingMessages pending;
  ScopedEvent closure;
  NodeName closure_node;
  {
    base::AutoLock hold(ports_lock_);
    auto node_it = peer_port_maps_.find(node_name);
    if (node_it == peer_port_maps_.end()) return;
    std::vector<PortRef> local_ports;
    if (port_name.is_valid()) {
      auto port_it = node_it->second.find(port_name);
      if (port_it == node_it->second.end()) return;
      for (auto& entry : port_it->second) local_ports.push_back(entry.second);
    } else {
      for (auto& [peer_port, entries] : node_it->second) {
        for (auto& entry : entries) local_ports.push_back(entry.second);
      }
    }
    for (const PortRef& local : local_ports) {
      SinglePortLocker locker(&local);
      Port* port = locker.port();
      if (port_name.is_valid()) {
        // Tells the dead proxy that nothing more comes, so that it goes.
        closure = std::make_unique<PeerClosedEvent>(port->peer_port, local.name(),
                                                    port->next_control_seq_to_send++,
                                                    port->last_seq_to_receive);
        closure_node = port->peer_node;
      }
      if (!port->peer_closed) {
        port->peer_closed = true;
        port->peer_lost = true;
        if (port->state == PortState::kReceiving) ports_to_notify.push_back(local);
      }
      if (IsProxyState(port->state)) {
        KillProxyLocked(local.name(), port, &dead_proxies, &undelivered, &pending);
      }
    }
  }
  if (closure) delegate_->ForwardEvent(closure_node, std::move(closure));
  for (const PortRef& port : ports_to_notify) delegate_->PortStatusChanged(port);
  AnnounceDeadProxies(dead_proxies);
  CloseCarriedPortsAndDestroy(std::move(undelivered));
  DropPendingMessages(std::move(pending));
}

void Node::QueueHeldMessagesOfPortsWithPeer(const NodeName& node_name,
                                            const PortName& port_name) {
  std::vector<PortRef> receiving_ports;
  {
    base::AutoLock hold(ports_lock_);
    auto node_it = peer_port_maps_.find(node_name);
    if (node_it == peer_port_maps_.end()) return;
    for (auto& [peer_port, entries] : node_it->second) {
      if (port_name.is_valid() && peer_port != port_name) continue;
      for (auto& entry : entries) receiving_ports.push_back(entry.second);
    }
  }
  QueueHeldMessages(receiving_ports);
}

void Node::QueueHeldMessagesOfPortsWithPrevious(const NodeName& node_name,
                                                const PortName& port_name) {
  std::vector<PortRef> receiving_ports;
  {
    base::AutoLock hold(ports_lock_);
    for (auto& [name, port] : ports_) {
      base::AutoLock port_hold(port->lock);
      if (port->state != PortState::kReceiving || port->prev_node != node_name) continue;
      if (port_name.is_valid() && port->prev_port != port_name) continue;
      receiving_ports.emplace_back(name, port);
    }
  }
  QueueHeldMessages(receiving_ports);
}

void Node::QueueHeldMessages(const std::vector<PortRef>& receiving_ports) {
  for (const PortRef& port_ref : receiving_ports) {
    PendingMessages held;
    {
      SinglePortLocker locker(&port_ref);
      Port* port = locker.port();
      if (port->state != PortState::kReceiving || port->peer_closed) continue;
      port->TakePendingMessages(&held);
    }
    // Messages that arrived but wait for an event their sender's node was
    // still to send (the hand-over of a merged or moved pipe): that node is
    // gone, so the wait would never end. They join the queue, which hands
    // them out in order up to the first one missing.
    bool has_next_message = false;
    for (auto& [from_node, message] : held) {
      if (AcceptCarriedPorts(from_node, &message) != kPortsOk) continue;
      SinglePortLocker locker(&port_ref);
      if (locker.port()->state != PortState::kReceiving) {
        UserMessages dropped;
        dropped.push_back(std::move(message));
        CloseCarriedPortsAndDestroy(std::move(dropped));
        continue;
      }
      locker.port()->message_queue.AcceptMessage(std::move(message), &has_next_message);
    }
  }
}

void Node::DestroyProxiesWithPrevious(const NodeName& node_name, const PortName& port_name) {
  QueueHeldMessagesOfPortsWithPrevious(node_name, port_name);
  std::vector<PortName> dead_proxies;
  UserMessages undelivered;
  PendingMessages pending;
  std::vector<PortRef> ports_to_notify;
  std::vector<std::pair<NodeName, ScopedEvent>> closures;
  {
    base::AutoLock hold(ports_lock_);
    for (auto& [name, port] : ports_) {
      base::AutoLock port_hold(port->lock);
      if (port->prev_node != node_name) continue;
      if (port_name.is_valid() && port->prev_port != port_name) continue;
      if (IsProxyState(port->state)) {
        KillProxyLocked(name, port.get(), &dead_proxies, &undelivered, &pending);
      } else if (port->state == PortState::kReceiving && !port->peer_closed) {
        // Nothing reaches a receiving port any more from its previous peer,
        // nor from a port that peer would have named: its end sees its peer
        // closed, and tells its own peer side as if it had closed (it can
        // send nothing more now), so that the proxies on that way, whose
        // bypass requests went round through the lost peer, go once they
        // passed its last message.
        port->peer_closed = true;
        port->peer_lost = true;
        closures.emplace_back(port->peer_node,
                              std::make_unique<PeerClosedEvent>(
                                  port->peer_port, name, port->next_control_seq_to_send++,
                                  port->next_seq_to_send - 1));
        ports_to_notify.emplace_back(name, port);
      }
    }
  }
  for (auto& [node, closure] : closures) delegate_->ForwardEvent(node, std::move(closure));
  for (const PortRef& port : ports_to_notify) delegate_->PortStatusChanged(port);
  AnnounceDeadProxies(dead_proxies);
  CloseCarriedPortsAndDestroy(std::move(undelivered));
  DropPendingMessages(std::move(pending));
}

void Node::KillProxyLocked(const PortName& name, Port* port, std::vector<PortName>* dead_proxies,
                           UserMessages* undelivered, PendingMessages* pending) {
  port->state = PortState::kClosed;
  dead_proxies->push_back(name);
  UserMessages queued;
  port->message_queue.TakeAllMessages(&queued);
  for (auto& message : queued) undelivered->push_back(std::move(message));
  port->TakePendingMessages(pending);
}

void Node::AnnounceDeadProxies(const std::vector<PortName>& dead_proxies) {
  for (const PortName& proxy : dead_proxies) {
    delegate_->BroadcastEvent(std::make_unique<BypassProxyEvent>(
        kInvalidPortName, kInvalidPortName, kInvalidSequenceNum, name_, proxy, kInvalidNodeName,
        kInvalidPortName));
    DestroyAllPortsWithPeer(name_, proxy);
    DestroyProxiesWithPrevious(name_, proxy);
  }
}

// The peer-port map.

void Node::AddToPeerPortMap(const PortName& local_port_name, Port* local_port,
                            const NodeName& peer_node, const PortName& peer_port) {
  LocalPorts& entries = peer_port_maps_[peer_node][peer_port];
  auto it = std::lower_bound(
      entries.begin(), entries.end(), local_port_name,
      [](const std::pair<PortName, PortRef>& entry, const PortName& name) {
        return entry.first < name;
      });
  if (it != entries.end() && it->first == local_port_name) return;
  entries.insert(it, {local_port_name, PortRef(local_port_name, base::RefPtr<Port>(local_port))});
}

void Node::RemoveFromPeerPortMap(const PortName& local_port_name, Port* local_port) {
  if (!local_port->peer_port.is_valid()) return;
  auto node_it = peer_port_maps_.find(local_port->peer_node);
  if (node_it == peer_port_maps_.end()) return;
  auto port_it = node_it->second.find(local_port->peer_port);
  if (port_it == node_it->second.end()) return;
  LocalPorts& entries = port_it->second;
  auto it = std::lower_bound(
      entries.begin(), entries.end(), local_port_name,
      [](const std::pair<PortName, PortRef>& entry, const PortName& name) {
        return entry.first < name;
      });
  if (it != entries.end() && it->first == local_port_name) entries.erase(it);
  if (entries.empty()) node_it->second.erase(port_it);
  if (node_it->second.empty()) peer_port_maps_.erase(node_it);
}

void Node::UpdatePortPeerAddress(const PortName& local_port_name, Port* local_port,
                                 const NodeName& new_peer_node, const PortName& new_peer_port) {
  RemoveFromPeerPortMap(local_port_name, local_port);
  local_port->peer_node = new_peer_node;
  local_port->peer_port = new_peer_port;
  local_port->next_control_seq_to_send = 1;
  local_port->passed_bypasses = 0;
  if (new_peer_port.is_valid())
    AddToPeerPortMap(local_port_name, local_port, new_peer_node, new_peer_port);
}

void Node::SwapPortPeers(const PortName& port0_name, Port* port0, const PortName& port1_name,
                         Port* port1) {
  RemoveFromPeerPortMap(port0_name, port0);
  RemoveFromPeerPortMap(port1_name, port1);
  std::swap(port0->peer_node, port1->peer_node);
  std::swap(port0->peer_port, port1->peer_port);
  port0->passed_bypasses = 0;
  port1->passed_bypasses = 0;
  if (port0->peer_port.is_valid())
    AddToPeerPortMap(port0_name, port0, port0->peer_node, port0->peer_port);
  if (port1->peer_port.is_valid())
    AddToPeerPortMap(port1_name, port1, port1->peer_node, port1->peer_port);
}

// For tests.

bool Node::CheckPeerPortMapForTesting(std::string* problem) {
  std::ostringstream out;
  base::AutoLock hold(ports_lock_);
  size_t listed = 0;
  for (auto& [peer_node, peer_ports] : peer_port_maps_) {
    if (peer_ports.empty()) out << "empty node entry " << peer_node << "; ";
    for (auto& [peer_port, entries] : peer_ports) {
      if (entries.empty()) out << "empty entry " << peer_node << ":" << peer_port << "; ";
      for (size_t i = 0; i < entries.size(); ++i) {
        const auto& [name, ref] = entries[i];
        ++listed;
        if (i > 0 && !(entries[i - 1].first < name)) out << "unsorted entry " << name << "; ";
        auto it = ports_.find(name);
        if (it == ports_.end() || it->second.get() != ref.port()) {
          out << "listed port " << name << " is not on the node; ";
          continue;
        }
        base::AutoLock port_hold(ref.port()->lock);
        if (ref.port()->peer_node != peer_node || ref.port()->peer_port != peer_port)
          out << "port " << name << " listed under a peer it does not have; ";
      }
    }
  }
  size_t with_peer = 0;
  for (auto& [name, port] : ports_) {
    base::AutoLock port_hold(port->lock);
    if (port->peer_port.is_valid()) ++with_peer;
  }
  if (with_peer != listed) out << with_peer << " ports have a peer, " << listed << " listed; ";
  *problem = out.str();
  return problem->empty();
}

size_t Node::PortCountForTesting() {
  base::AutoLock hold(ports_lock_);
  return ports_.size();
}

std::vector<PortRef> Node::PortsForTesting() {
  std::vector<PortRef> result;
  base::AutoLock hold(ports_lock_);
  for (auto& [name, port] : ports_) result.emplace_back(name, port);
  return result;
}

}  // namespace vyro::core::ports
