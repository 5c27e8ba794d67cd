/*
 * Routes port events between the local ports::Node and nodes in other processes, and keeps the
 * table of channels to those peers. Outgoing events enter through ForwardEvent; SendEventToPeer
 * then sends them directly, relays them through the broker, or queues them. Incoming channel
 * messages are rebuilt into events and fed to the local node. A failed channel leads through
 * OnChannelError to RemovePeer, and the end of the IO thread disconnects what is left. The
 * controller's own locks cover short accesses to shared tables and are released before calls into
 * the node or a channel, because those calls can lead back here.
 */
#include "vyro/core/node_controller.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/task/current_thread.h"
#include "vyro/core/broker_client.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/configuration.h"
#include "vyro/core/port_status_listener.h"
#include "vyro/core/ports/port_locker.h"
#include "vyro/core/request_context.h"
#include "vyro/core/user_message_impl.h"

namespace vyro::core {
namespace {

ports::NodeName RandomNodeName() {
  ports::NodeName name;
  base::FillRandomBytes(&name, sizeof(name));
  return name;
}

bool IsBrokerProcess() { return GetConfiguration().is_broker_process != 0; }

// Runs its closure once when the IO thread's loop is destroyed, then goes.
class IOThreadExitObserver : public base::CurrentThread::DestructionObserver {
 public:
  // Registration acts on the calling thread's loop, so a call from another thread posts itself to
  // the IO thread first. The observer is a bare allocation that owns itself until
  // WillDestroyThreadLoop deletes it.
  static void Create(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
                     base::OnceClosure on_exit) {
    if (!io_task_runner->BelongsToCurrentThread()) {
      io_task_runner->PostTask(
          FIXED_LOCATION("Create", "..\\..\\vyro\\core\\node_controller.cc", 112),
          base::BindOnce(&IOThreadExitObserver::Create, io_task_runner, std::move(on_exit)));
      return;
    }
    base::CurrentThread::Get().AddDestructionObserver(
        new IOThreadExitObserver(std::move(on_exit)));
  }

  void WillDestroyThreadLoop() override {
    // The closure may delete the controller, which is harmless to the two lines below: they touch
    // only the observer and the loop. The observer leaves the loop's list before it is deleted, so
    // the list keeps no dangling pointer.
    std::move(on_exit_).Run();
    base::CurrentThread::Get().RemoveDestructionObserver(this);
    delete this;
  }

 private:
  explicit IOThreadExitObserver(base::OnceClosure on_exit) : on_exit_(std::move(on_exit)) {}
  base::OnceClosure on_exit_;
};

}  // namespace

// node_ is built from name_, and members are initialised in declaration order, so the class has to
// declare name_ before node_.
NodeController::NodeController()
    : name_(RandomNodeName()), node_(std::make_unique<ports::Node>(name_, this)) {}

NodeController::~NodeController() = default;

void NodeController::AttachIOTaskRunner(
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  {
    base::AutoLock hold(io_task_runner_lock_);
    // A runner can be attached only once; a second call ends the process here.
    CHECK(!io_task_runner_);
    // Copied rather than moved, because the parameter is still needed for the exit observer below.
    io_task_runner_ = io_task_runner;
  }
  // The controller outlives the IO thread (it lives as long as the process).
  IOThreadExitObserver::Create(
      std::move(io_task_runner),
      base::BindOnce(&NodeController::DisconnectAllPeers, this));
}

// Hands out a counted reference taken under the lock, so the runner stays alive for the caller
// after the lock is released. The result is null until AttachIOTaskRunner has run.
base::RefPtr<base::SingleThreadTaskRunner> NodeController::io_task_runner() const {
  base::AutoLock hold(io_task_runner_lock_);
  return io_task_runner_;
}

// Ports.

int NodeController::SetPortStatusListener(const ports::PortRef& port,
                                          base::RefPtr<PortStatusListener> listener) {
  // The listener occupies the port's user data slot. PortStatusChanged casts whatever it finds
  // there to PortStatusListener, so no other kind of object may be stored in it.
  return node_->SetUserData(port, std::move(listener));
}

void NodeController::ClosePort(const ports::PortRef& port) {
  // Cleared before the port closes, so that the closing itself no longer notifies the listener.
  SetPortStatusListener(port, nullptr);
  node_->ClosePort(port);
}

int NodeController::SendUserMessage(const ports::PortRef& port,
                                    std::unique_ptr<ports::UserMessageEvent> message) {
  return node_->SendUserMessage(port, std::move(message));
}

int NodeController::MergeLocalPorts(const ports::PortRef& port0, const ports::PortRef& port1) {
  return node_->MergeLocalPorts(port0, port1);
}

// Sets a flag that DisconnectAllPeers reads as its last step. The controller must be allocated
// with new once this is set, since it then deletes itself.
void NodeController::DeleteWithIOThread() { delete_with_io_thread_ = true; }

// Peers.

base::RefPtr<NodeChannel> NodeController::FindPeerChannel(const ports::NodeName& name) {
  // The counted reference keeps the channel usable even if another thread removes the peer right
  // after the lock is released. An unknown name gives null.
  base::AutoLock hold(peers_lock_);
  auto it = peers_.find(name);
  return it == peers_.end() ? nullptr : it->second;
}

void NodeController::RegisterPeer(const ports::NodeName& name, base::RefPtr<NodeChannel> channel,
                                  bool start_channel, bool allow_name_reuse) {
  // Done before the channel is put in the table, so a thread that finds it there sees it with its
  // name already set.
  channel->SetPeerName(name);
  MessageQueue backlog;
  {
    base::AutoLock hold(peers_lock_);
    // The first registration wins.
    if (peers_.count(name)) return;
    // A name that RemovePeer retired is refused unless the caller allows reuse. Both generations
    // of retired names have to be checked, since a name moves from one to the other.
    if (!allow_name_reuse && (retired_names_.count(name) || older_retired_names_.count(name))) {
      return;
    }
    peers_.emplace(name, channel);
    // Adding the peer and taking its backlog happen under one hold of the lock. SendEventToPeer
    // looks for the peer again under the same lock before it queues, so no message can slip into
    // the queue after it was emptied here.
    auto it = introduction_backlog_.find(name);
    if (it != introduction_backlog_.end()) {
      backlog = std::move(it->second);
      introduction_backlog_.erase(it);
    }
  }
  if (start_channel) channel->Start();
  // Runs without the lock, so a message that another thread sends to the new peer can go out ahead
  // of the backlog.
  for (std::unique_ptr<ChannelMessage>& message : backlog) {
    channel->SendEventMessage(std::move(message));
  }
}

// Undoes what is recorded under a peer's name: channel, backlog, pending invitation, reserved
// ports and isolated connection. The channel argument serves only to recognise the inviter and may
// be null.
void NodeController::RemovePeer(const ports::NodeName& name, NodeChannel* channel) {
  // Declared outside the locked block so that the dropped messages, and perhaps the last reference
  // to the channel, are destroyed when the function ends and not under peers_lock_.
  MessageQueue dropped;
  base::RefPtr<NodeChannel> dropped_channel;
  {
    base::AutoLock hold(peers_lock_);
    auto it = peers_.find(name);
    if (it != peers_.end()) {
      dropped_channel = std::move(it->second);
      peers_.erase(it);
      // Two generations bound the memory while keeping the latest names. If the limit were 3, with
      // a, b and c retired, removing d would clear the older set, move a, b and c into it and
      // start a new set with d. Those three are forgotten only when d, e and f are full and g
      // arrives.
      if (retired_names_.size() >= kMaxRetiredNames) {
        older_retired_names_.clear();
        std::swap(older_retired_names_, retired_names_);
      }
      retired_names_.insert(name);
    }
    auto backlog = introduction_backlog_.find(name);
    if (backlog != introduction_backlog_.end()) {
      dropped = std::move(backlog->second);
      introduction_backlog_.erase(backlog);
    }
    pending_invitees_.erase(name);
  }

  // Ports are gathered first and closed at the end with no lock held, because closing one can send
  // events, which takes the controller's locks again.
  std::vector<ports::PortRef> ports_to_close;
  {
    base::AutoLock hold(reserved_ports_lock_);
    auto it = reserved_ports_.find(name);
    if (it != reserved_ports_.end()) {
      for (auto& [connection_name, port] : it->second) ports_to_close.push_back(port);
      reserved_ports_.erase(it);
    }
  }

  bool refuse_merges = false;
  {
    base::AutoLock hold(inviter_lock_);
    // Either match is enough: the channel pointer still identifies the inviter when the name does
    // not. The answer is computed under the lock and acted on after its release.
    refuse_merges = name == inviter_name_ || (channel && channel == inviter_channel_.get());
  }
  if (refuse_merges) RefuseInviterMerges();

  auto isolated = isolated_connections_.find(name);
  if (isolated != isolated_connections_.end()) {
    ports_to_close.push_back(isolated->second.local_port);
    if (!isolated->second.name.empty()) {
      isolated_connection_names_.erase(isolated->second.name);
    }
    isolated_connections_.erase(isolated);
  }
  isolated_peer_names_.erase(name);

  for (const ports::PortRef& port : ports_to_close) node_->ClosePort(port);
  // The peer has already left the table, so nothing the node sends in reaction is looked up to the
  // removed channel.
  node_->LostConnectionToNode(name);
  RunShutdownCallbackIfIdle();
}

// Collects references under the locks, empties the tables, and only then shuts the channels down,
// so a lookup during the shutdown no longer finds them.
void NodeController::DisconnectAllPeers() {
  std::vector<base::RefPtr<NodeChannel>> channels;
  {
    base::AutoLock hold(inviter_lock_);
    if (inviter_channel_) channels.push_back(inviter_channel_);
  }
  {
    base::AutoLock hold(peers_lock_);
    for (auto& [name, channel] : peers_) channels.push_back(channel);
    for (auto& [name, channel] : pending_invitees_) channels.push_back(channel);
    peers_.clear();
    pending_invitees_.clear();
    introduction_backlog_.clear();
    isolated_connections_.clear();
    isolated_connection_names_.clear();
    isolated_peer_names_.clear();
  }
  for (const base::RefPtr<NodeChannel>& channel : channels) channel->ShutDown();
  // Has to stay the last statement, since no member may be touched after it. The channel
  // references are in a local vector and are released safely afterwards.
  if (delete_with_io_thread_) delete this;
}

// Copies the name under broker_lock_ and releases it before FindPeerChannel takes peers_lock_, so
// the two are not nested. Returns null both when no broker name is known and when that name has no
// registered channel.
base::RefPtr<NodeChannel> NodeController::GetBrokerChannel() {
  ports::NodeName broker_name;
  {
    base::AutoLock hold(broker_lock_);
    broker_name = broker_name_;
  }
  if (!broker_name.is_valid()) return nullptr;
  return FindPeerChannel(broker_name);
}

// Routing.

void NodeController::SendEventToPeer(const ports::NodeName& name, ports::ScopedEvent event) {
  // 1. One channel message for the event.
  std::vector<ports::PortName> carried_ports;
  UserMessagePlace place;
  std::unique_ptr<ChannelMessage> message;
  if (event->type() == ports::PortsEvent::Type::kUserMessage) {
    std::unique_ptr<ports::UserMessageEvent> user_event(
        static_cast<ports::UserMessageEvent*>(event.release()));
    // The carried ports and the place in the pipe are copied out now, because the next step gives
    // the event away and a message that has to be dropped later still needs them.
    carried_ports.assign(user_event->ports(), user_event->ports() + user_event->num_ports());
    place = UserMessagePlace{user_event->port_name(), user_event->from_port(),
                             user_event->sequence_num(), user_event->control_seq()};
    message = UserMessageImpl::TakeChannelMessage(std::move(user_event));
  } else {
    void* data = nullptr;
    message = NodeChannel::NewEventMessage(0, event->GetSerializedSize(), &data, 0);
    if (message) event->Serialize(data);
    event.reset();
  }
  if (!message) return;

  const bool is_broker = IsBrokerProcess();
  base::RefPtr<NodeChannel> peer = FindPeerChannel(name);
  // 2. Handles go only where they can be moved: directly into a process we
  // hold, else through the broker.
  if (message->CarriesHandles() && !(peer && peer->HasPeerProcess())) {
    // The broker itself, and a broker asked to relay to a peer of an
    // isolated connection (which it cannot know), can deliver it nowhere.
    if (is_broker || (peer && peer->IsIsolated())) {
      DropUndeliverableMessage(name, carried_ports, place, std::move(message));
      return;
    }
    base::RefPtr<NodeChannel> broker = GetBrokerChannel();
    if (broker) {
      broker->SendRelayEventMessage(name, std::move(message));
      return;
    }
    // With no broker channel the message waits under its destination's name. This queue is
    // separate from introduction_backlog_ because such a message needs the broker even when a
    // direct channel to the destination exists.
    base::AutoLock hold(broker_lock_);
    relay_backlog_[name].push_back(std::move(message));
    return;
  }
  // 3. Directly.
  if (peer) {
    peer->SendEventMessage(std::move(message));
    return;
  }
  // 4. An unknown node: the broker introduces us, and the messages wait.
  base::RefPtr<NodeChannel> broker = is_broker ? nullptr : GetBrokerChannel();
  // The broker has nobody to ask for an introduction, and neither has a node without a broker
  // channel. The message is then destroyed on return.
  if (!broker) return;
  bool request_introduction = false;
  {
    base::AutoLock hold(peers_lock_);
    // Looked up a second time because RegisterPeer may have run since the first lookup. Queuing
    // for a peer that is already registered would leave the message waiting, as its backlog has
    // been collected.
    auto it = peers_.find(name);
    if (it != peers_.end()) {
      peer = it->second;
    } else {
      MessageQueue& queue = introduction_backlog_[name];
      // Read before the push, so only the message that starts the queue asks for an introduction:
      // three messages queued in a row cause one request.
      request_introduction = queue.empty();
      queue.push_back(std::move(message));
    }
  }
  if (peer) {
    peer->SendEventMessage(std::move(message));
  } else if (request_introduction) {
    broker->SendRequestIntroduction(name);
  }
}

void NodeController::DropUndeliverableMessage(const ports::NodeName& node,
                                              const std::vector<ports::PortName>& carried_ports,
                                              const UserMessagePlace& place,
                                              std::unique_ptr<ChannelMessage> message) {
  LOG(ERROR) << "Dropping a message with handles for node " << node
             << ", whose process neither this node nor a broker it can ask holds";
  message.reset();
  // The carried ports never reach `node`: each proxy left here for one of
  // them is told that its far side is dead, which closes it and shows the
  // peer of the carried port that it is closed.
  for (const ports::PortName& port : carried_ports) {
    // Given to the local node as if the destination had sent it, since the proxies to be closed
    // live here.
    node_->AcceptEvent(node, std::make_unique<ports::BypassProxyEvent>(
                                 ports::kInvalidPortName, ports::kInvalidPortName,
                                 ports::kInvalidSequenceNum, node, port, ports::kInvalidNodeName,
                                 ports::kInvalidPortName));
  }
  BreakPipeAt(node, place);
}

// The broker's counterpart of DropUndeliverableMessage. The sender is in another process, so the
// carried ports and the place in the pipe are read back from the message bytes; the proxies are
// then closed at the source and the closure goes to the destination.
void NodeController::DropUnrelayableMessage(const ports::NodeName& source,
                                            const ports::NodeName& destination,
                                            NodeChannel* destination_channel,
                                            std::unique_ptr<ChannelMessage> message) {
  LOG(ERROR) << "Dropping a relayed message with handles for node " << destination
             << ", whose process this broker does not hold";
  UserMessagePlace place;
  std::vector<ports::PortName> carried_ports;
  const void* data = nullptr;
  uint64_t size = 0;
  // Must come before the message is reset, as data points into it. If the bytes do not decode to a
  // user message, the list stays empty and nothing is sent.
  if (NodeChannel::EventDataOf(*message, &data, &size)) {
    std::unique_ptr<ports::PortsEvent> event = ports::PortsEvent::Deserialize(data, size);
    if (event && event->type() == ports::PortsEvent::Type::kUserMessage) {
      const auto* user_event = static_cast<const ports::UserMessageEvent*>(event.get());
      place = UserMessagePlace{user_event->port_name(), user_event->from_port(),
                               user_event->sequence_num(), user_event->control_seq()};
      carried_ports.assign(user_event->ports(), user_event->ports() + user_event->num_ports());
    }
  }
  message.reset();  // closes the handles taken out of `source`
  for (const ports::PortName& port : carried_ports) {
    SendEventToPeer(source, std::make_unique<ports::BypassProxyEvent>(
                                ports::kInvalidPortName, ports::kInvalidPortName,
                                ports::kInvalidSequenceNum, destination, port,
                                ports::kInvalidNodeName, ports::kInvalidPortName));
  }
  // The closure names the message before the lost one as the last to expect. If number 5 was lost,
  // it says 4, and the receiver reads up to 4 before it sees the close. Number 0 has no
  // predecessor, so it is turned away here.
  if (!place.target_port.is_valid() || place.sequence_num == 0) return;
  const ports::PeerClosedEvent closure(place.target_port, place.from_port, place.control_seq,
                                       place.sequence_num - 1);
  void* closure_data = nullptr;
  std::unique_ptr<ChannelMessage> closure_message =
      NodeChannel::NewEventMessage(0, closure.GetSerializedSize(), &closure_data, 0);
  if (!closure_message) return;
  closure.Serialize(closure_data);
  // Sent in the name of the source, because the closed port belongs to that node and not to the
  // broker.
  destination_channel->SendEventMessageFromRelay(source, std::move(closure_message));
}

// Breaks the pipe at both ends after a message is lost: first the receiver is told where the
// stream ends, then the sending port on this node, if it can be found, is marked as having lost
// its peer.
void NodeController::BreakPipeAt(const ports::NodeName& node, const UserMessagePlace& place) {
  if (!place.target_port.is_valid() || place.sequence_num == 0) return;
  // The receiving end reads every message before the lost one, then sees
  // its peer closed; what the sender sent after it is late there and goes.
  SendEventToPeer(node, std::make_unique<ports::PeerClosedEvent>(
                            place.target_port, place.from_port, place.control_seq,
                            place.sequence_num - 1));

  ports::PortRef sender;
  if (node_->FindPort(place.from_port, &sender) != ports::kPortsOk) return;
  ports::PortRef origin = sender;
  ports::NodeName origin_peer_node = node;
  ports::PortName origin_peer_port = place.target_port;
  {
    // A proxy forwarded the message for the port before it on this node.
    ports::SinglePortLocker locker(&sender);
    const ports::Port* port = locker.port();
    if (port->state == ports::PortState::kBuffering ||
        port->state == ports::PortState::kProxying) {
      // A proxy did not write the message, so the port to mark is the one before it. If that port
      // is on another node, its state cannot be changed from here.
      if (port->prev_node != name_) return;
      // The expected peer shifts along with the origin. If A writes to proxy P, which forwards to
      // another node, then from_port is P, and A qualifies only if its peer is P on this node.
      origin = ports::PortRef();
      origin_peer_node = name_;
      origin_peer_port = place.from_port;
      node_->FindPort(port->prev_port, &origin);
    }
  }
  if (!origin.is_valid()) return;
  bool notify = false;
  {
    // The locker on the sender is gone by now, which matters because origin is often that same
    // port.
    ports::SinglePortLocker locker(&origin);
    ports::Port* port = locker.port();
    // The port was unlocked in between, so its state and peer are checked again. The sequence test
    // skips a port already cut off at or before this message: once 5 is lost and the counter is
    // back at 5, losing 6 changes nothing.
    if (port->state == ports::PortState::kReceiving && port->peer_node == origin_peer_node &&
        port->peer_port == origin_peer_port && port->next_seq_to_send > place.sequence_num) {
      // Its own closure will name the same last message as the one sent
      // above, and nothing it writes from now on leaves.
      port->next_seq_to_send = place.sequence_num;
      // Kept one below the next number to send, so nothing counts as still unacknowledged. If 5 is
      // lost when the next would be 8, the port goes back to next 5 and acknowledged 4.
      port->last_seq_acknowledged = place.sequence_num - 1;
      port->peer_closed = true;
      port->peer_lost = true;
      notify = true;
    }
  }
  // Called after the port lock is released, because PortStatusChanged reads the port's user data
  // and the listener may use the port.
  if (notify) PortStatusChanged(origin);
}

// Events for this node go straight back into it without being serialised; others go to
// SendEventToPeer. The idle check follows because handling an event can change which ports are
// still open.
void NodeController::ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) {
  if (node == name_) {
    node_->AcceptEvent(name_, std::move(event));
  } else {
    SendEventToPeer(node, std::move(event));
  }
  RunShutdownCallbackIfIdle();
}

void NodeController::BroadcastEvent(ports::ScopedEvent event) {
  void* data = nullptr;
  std::unique_ptr<ChannelMessage> message =
      NodeChannel::NewEventMessage(0, event->GetSerializedSize(), &data, 0);
  if (!message) return;
  event->Serialize(data);
  event.reset();
  ports::NodeName broker_name;
  if (!IsBrokerProcess()) {
    base::AutoLock hold(broker_lock_);
    broker_name = broker_name_;
  }
  // The name stays invalid in the broker process, and in a process that knows no broker, so both
  // distribute the event themselves. A known broker without a channel means the event is dropped.
  if (broker_name.is_valid()) {
    if (base::RefPtr<NodeChannel> broker = FindPeerChannel(broker_name)) {
      broker->SendBroadcastEvent(std::move(message));
    }
    return;
  }
  HandleBroadcast(name_, std::move(message));
}

void NodeController::PortStatusChanged(const ports::PortRef& port) {
  // The reference keeps the listener alive during its callback even if ClosePort clears the slot
  // meanwhile. A port without a listener leaves this null and nothing is called.
  base::RefPtr<ports::UserData> user_data;
  node_->GetUserData(port, &user_data);
  if (user_data) static_cast<PortStatusListener*>(user_data.get())->OnPortStatusChanged();
}

std::unique_ptr<ports::PortsEvent> NodeController::EventFromChannelMessage(
    const ports::NodeName& from_node, std::unique_ptr<ChannelMessage> message) {
  const void* data = nullptr;
  uint64_t size = 0;
  if (!NodeChannel::EventDataOf(*message, &data, &size)) return nullptr;
  std::unique_ptr<ports::PortsEvent> event = ports::PortsEvent::Deserialize(data, size);
  if (!event) return nullptr;
  // Other events are complete once decoded, so their channel message can be freed on return.
  if (event->type() != ports::PortsEvent::Type::kUserMessage) return event;
  auto* user_event = static_cast<ports::UserMessageEvent*>(event.get());
  // The event comes first in the data and the user message's header follows. With 120 bytes of
  // data and an event of 48, the header starts at offset 48 and 72 bytes remain for it and what
  // follows.
  const uint64_t event_size = event->GetSerializedSize();
  // The message's own bytes: its owner may write them.
  void* header = static_cast<char*>(message->WritablePayload()) +
                 (static_cast<const char*>(data) - static_cast<const char*>(message->PayloadBytes())) +
                 event_size;
  // The body takes over the channel message, which keeps header valid: moving the owning pointer
  // does not move the bytes it points to.
  std::unique_ptr<UserMessageImpl> body = UserMessageImpl::AdoptChannelMessage(
      user_event, std::move(message), header, size - event_size);
  if (!body) return nullptr;
  body->set_source_node(from_node);
  user_event->AttachMessage(std::move(body));
  return event;
}

bool NodeController::PeerHasBadMessageHandler(const ports::NodeName& node) {
  base::RefPtr<NodeChannel> peer = FindPeerChannel(node);
  return peer && peer->HasProcessErrorHandler();
}

void NodeController::ReportBadMessageToPeer(const ports::NodeName& node,
                                            const std::string& error) {
  // The handler is checked here again, on the channel that reports: the
  // peer may have been registered again, without one, since the caller
  // asked.
  base::RefPtr<NodeChannel> peer = FindPeerChannel(node);
  if (peer && peer->HasProcessErrorHandler()) peer->ReportBadUserMessage(error);
}

void NodeController::DropPeerForMalformedMessage(const ports::NodeName& node) {
  // As for malformed channel data: the peer's handler hears of it, and the
  // channel's failure drops the peer.
  base::RefPtr<NodeChannel> peer = FindPeerChannel(node);
  if (peer) {
    peer->OnChannelFailed(kChannelMalformedData);
  } else {
    // With no channel left to fail, the state kept under the name is removed directly.
    RemovePeer(node, nullptr);
  }
}

void NodeController::OnChannelError(const ports::NodeName& node, NodeChannel* channel) {
  // Until a runner is attached there is no IO thread to move to, so the removal runs on the
  // calling thread.
  base::RefPtr<base::SingleThreadTaskRunner> runner = io_task_runner();
  if (runner && !runner->BelongsToCurrentThread()) {
    // The bound reference keeps the channel alive until the task runs; the raw pointer alone would
    // not.
    runner->PostTask(
        FIXED_LOCATION("OnChannelError", "..\\..\\vyro\\core\\node_controller.cc", 1398),
        base::BindOnce(
            [](NodeController* controller, ports::NodeName node,
               base::RefPtr<NodeChannel> channel) {
              controller->OnChannelError(node, channel.get());
            },
            this, node, base::RefPtr<NodeChannel>(channel)));
    return;
  }
  // Declared before the call so that it is in place for the whole of RemovePeer and the port
  // closures it causes.
  RequestContext request_context(RequestContextSource::kSystem);
  RemovePeer(node, channel);
}

// Node-channel messages.

void NodeController::HandleEventMessage(const ports::NodeName& from_node,
                                        std::unique_ptr<ChannelMessage> message) {
  std::unique_ptr<ports::PortsEvent> event = EventFromChannelMessage(from_node, std::move(message));
  // Bytes that are no port event are a malformed message of their channel.
  if (!event) {
    DropPeerForMalformedMessage(from_node);
    return;
  }
  // A node that makes our ports hold back more of its events than any
  // ordering needs is dropped like one that sends malformed data.
  if (node_->AcceptEvent(from_node, std::move(event)) == ports::kPortsErrorSenderMisbehaved &&
      from_node != name_) {
    // Only this error costs the peer its connection; other results of AcceptEvent are ignored.
    // Events under our own name are exempt, as there is no peer to drop.
    DropPeerForMalformedMessage(from_node);
  }
  RunShutdownCallbackIfIdle();
}

// For tests.

void NodeController::SetBrokerNameForTesting(const ports::NodeName& name) {
  // Changes the name only; messages already in relay_backlog_ stay there.
  base::AutoLock hold(broker_lock_);
  broker_name_ = name;
}

size_t NodeController::IntroductionBacklogSizeForTesting(const ports::NodeName& name) {
  base::AutoLock hold(peers_lock_);
  // Uses find() because operator[] would add an empty queue for a name that was merely asked
  // about.
  auto it = introduction_backlog_.find(name);
  return it == introduction_backlog_.end() ? 0 : it->second.size();
}

size_t NodeController::RelayBacklogSizeForTesting(const ports::NodeName& name) {
  base::AutoLock hold(broker_lock_);
  auto it = relay_backlog_.find(name);
  return it == relay_backlog_.end() ? 0 : it->second.size();
}

}  // namespace vyro::core
