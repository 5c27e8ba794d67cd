// The node controller's handlers of node-channel messages, on the IO thread.
//
// Every message comes from another process. Each handler first decides
// whether its sender may send it; a refusal drops the sender (its channel,
// pending invitation or isolated connection, reserved ports and queued
// messages) unless the handler only ignores the message. Beyond who is the
// broker, the checks here hold the peers to the names they were given:
//   - kAcceptInvitee only on the inviter's channel, while it has no name,
//     naming an inviter that is neither zero nor this node;
//   - kAcceptInvitation only with a name nobody holds or held;
//   - kAcceptPeer never with zero or the name of a peer that joined through
//     an invitation or the broker;
//   - a broadcast only as a dead-proxy event of the sender's own proxy;
//   - introductions, relays and broadcasts never from isolated peers, and a
//     broker's messages never from a channel that joined as an isolated one.
#include <utility>

#include "base/logging.h"
#include "vyro/core/configuration.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/platform_handle_in_transit.h"
#include "vyro/core/ports/port_locker.h"
#include "vyro/public/cpp/platform/platform_channel.h"

namespace vyro::core {
namespace {

bool IsBrokerProcess() { return GetConfiguration().is_broker_process != 0; }

// A pipe end a peer sent: values 0 and -1 are none.
bool IsUsableHandle(const PlatformHandle& handle) { return handle.is_valid(); }

}  // namespace

void NodeController::DropSender(const ports::NodeName& from_node) {
  // The inviter's channel is not a peer until the broker client is
  // accepted: it goes by its own field.
  base::RefPtr<NodeChannel> inviter;
  {
    base::AutoLock hold(inviter_lock_);
    if (inviter_channel_ && inviter_channel_->peer_name() == from_node) {
      inviter = std::move(inviter_channel_);
    }
  }
  const bool was_inviter = inviter != nullptr;
  inviter = nullptr;
  RemovePeer(from_node, nullptr);
  if (was_inviter) RefuseInviterMerges();
}

void NodeController::HandleAcceptInvitee(const ports::NodeName& from_node,
                                         const ports::NodeName& inviter_name,
                                         const ports::NodeName& token) {
  base::RefPtr<NodeChannel> inviter;
  {
    base::AutoLock hold(inviter_lock_);
    // Only the inviter's channel is still unnamed; a second kAcceptInvitee
    // arrives with the name the first gave it.
    const bool from_inviter = inviter_channel_ && inviter_channel_->peer_name() == from_node;
    if (from_inviter && !from_node.is_valid() && !inviter_name_.is_valid() &&
        inviter_name.is_valid() && inviter_name != name_) {
      inviter_name_ = inviter_name;
      inviter = inviter_channel_;
    }
  }
  if (!inviter) {
    DropSender(from_node);
    return;
  }
  inviter->SetPeerName(inviter_name);
  inviter->SendAcceptInvitation(token, name_);
}

void NodeController::HandleAcceptInvitation(const ports::NodeName& from_node,
                                            const ports::NodeName& token,
                                            const ports::NodeName& invitee_name) {
  auto pending = pending_invitees_.find(from_node);
  if (pending == pending_invitees_.end() || token != from_node || !IsClaimableName(invitee_name)) {
    // Also ends a pending invitation, closing the ports reserved for it.
    DropSender(from_node);
    return;
  }

  std::vector<ports::PortRef> discarded;
  {
    base::AutoLock hold(reserved_ports_lock_);
    auto reserved = reserved_ports_.find(token);
    if (reserved != reserved_ports_.end()) {
      std::map<std::string, ports::PortRef> ports = std::move(reserved->second);
      reserved_ports_.erase(reserved);
      auto [entry, inserted] = reserved_ports_.emplace(invitee_name, std::move(ports));
      if (!inserted) {
        for (auto& [name, port] : ports) discarded.push_back(port);
      }
    }
  }
  for (const ports::PortRef& port : discarded) node_->ClosePort(port);

  base::RefPtr<NodeChannel> channel = std::move(pending->second);
  pending_invitees_.erase(pending);
  RegisterPeer(invitee_name, channel, /*start_channel=*/false, /*allow_name_reuse=*/false);

  // The invitee is announced to the broker.
  if (base::RefPtr<NodeChannel> broker = GetBrokerChannel()) {
    broker->SendAddBrokerClient(invitee_name, channel->DuplicatePeerProcess());
    return;
  }
  base::RefPtr<NodeChannel> inviter = GetInviterChannel();
  if (!inviter) {
    base::AutoLock hold(inviter_lock_);
    inviter = inviter_channel_;
  }
  if (!inviter) {
    // No broker and no inviter: this node is the broker.
    channel->SendAcceptBrokerClient(name_, PlatformHandle(), channel->OwnCapabilities());
    return;
  }
  base::AutoLock hold(broker_lock_);
  clients_awaiting_broker_.push_back(invitee_name);
}

void NodeController::HandleAddBrokerClient(const ports::NodeName& from_node,
                                           const ports::NodeName& client_name,
                                           base::Process client_process) {
  base::Process process = std::move(client_process);
  base::RefPtr<NodeChannel> sender = FindPeerChannel(from_node);
  if (!sender || !IsBrokerProcess()) return;
  if (FindPeerChannel(client_name)) {
    LOG(ERROR) << "Ignoring AddBrokerClient for known client.";
    DropSender(from_node);
    return;
  }
  PlatformChannel pair;
  base::RefPtr<NodeChannel> client = NodeChannel::Create(
      this, ConnectionParams(pair.TakeLocalEndpoint()), HandlePolicy::kHandlesAllowed,
      io_task_runner(), ProcessErrorCallback());
  // A process handle the inviter sent without the right to duplicate
  // handles would stop this process at the first handle moved into the
  // client: it counts as no handle.
  if (!process.IsValid() || !ProcessAllowsHandleDuplication(process.Handle())) return;
  client->SetPeerProcess(std::move(process));
  RegisterPeer(client_name, client, /*start_channel=*/true, /*allow_name_reuse=*/false);
  sender->SendBrokerClientAdded(client_name, pair.TakeRemoteEndpoint().TakePlatformHandle());
}

void NodeController::HandleBrokerClientAdded(const ports::NodeName& from_node,
                                             const ports::NodeName& client_name,
                                             PlatformHandle broker_channel) {
  base::RefPtr<NodeChannel> client = FindPeerChannel(client_name);
  if (!client) return;
  base::RefPtr<NodeChannel> broker = GetBrokerChannel();
  if (!broker || broker != FindPeerChannel(from_node) || isolated_peer_names_.count(from_node)) {
    return;
  }
  client->SendAcceptBrokerClient(from_node, std::move(broker_channel), broker->PeerCapabilities());
}

void NodeController::HandleAcceptBrokerClient(const ports::NodeName& from_node,
                                              const ports::NodeName& broker_name,
                                              PlatformHandle broker_channel,
                                              uint64_t broker_capabilities) {
  if (IsBrokerProcess()) {
    DropSender(from_node);
    return;
  }
  ports::NodeName inviter_name;
  base::RefPtr<NodeChannel> inviter;
  {
    base::AutoLock hold(inviter_lock_);
    inviter_name = inviter_name_;
    inviter = std::move(inviter_channel_);
  }
  if (!inviter || from_node != inviter_name || !broker_name.is_valid()) {
    inviter = nullptr;
    DropSender(from_node);
    return;
  }

  std::deque<ports::NodeName> awaiting;
  std::unordered_map<ports::NodeName, MessageQueue, ports::NameHash> relays;
  {
    base::AutoLock hold(broker_lock_);
    broker_name_ = broker_name;
    awaiting = std::move(clients_awaiting_broker_);
    clients_awaiting_broker_.clear();
    relays = std::move(relay_backlog_);
    relay_backlog_.clear();
  }

  base::RefPtr<NodeChannel> broker;
  if (broker_name == inviter_name) {
    broker = inviter;
  } else {
    if (!IsUsableHandle(broker_channel)) {
      inviter = nullptr;
      DropSender(from_node);
      return;
    }
    // The broker moves handles into this process: its values are ours.
    broker = NodeChannel::Create(this, ConnectionParams(PlatformChannelEndpoint(
                                           std::move(broker_channel))),
                                 HandlePolicy::kHandlesAllowed, io_task_runner(),
                                 ProcessErrorCallback());
    broker->AddPeerCapabilities(broker_capabilities);
    RegisterPeer(broker_name, broker, /*start_channel=*/true, /*allow_name_reuse=*/false);
  }
  RegisterPeer(inviter_name, inviter, /*start_channel=*/false, /*allow_name_reuse=*/false);

  // The inviter is registered before the queued merges are taken, under the
  // lock the merges take: none is lost or sent twice.
  std::vector<std::pair<std::string, ports::PortRef>> merges;
  {
    base::AutoLock hold(inviter_merges_lock_);
    merges = std::move(inviter_merges_);
    inviter_merges_.clear();
  }
  for (auto& [name, port] : merges) SendMergeRequest(inviter.get(), name, port);

  for (const ports::NodeName& name : awaiting) {
    base::RefPtr<NodeChannel> client;
    {
      base::AutoLock hold(peers_lock_);
      auto it = peers_.find(name);
      if (it != peers_.end()) client = it->second;
    }
    if (client) broker->SendAddBrokerClient(name, client->DuplicatePeerProcess());
  }
  for (auto& [name, queue] : relays) {
    for (std::unique_ptr<ChannelMessage>& message : queue) {
      broker->SendRelayEventMessage(name, std::move(message));
    }
  }
}

void NodeController::HandleRequestPortMerge(const ports::NodeName& from_node,
                                            const ports::PortName& connector_port_name,
                                            const std::string& connection_name) {
  ports::PortRef port;
  {
    base::AutoLock hold(reserved_ports_lock_);
    auto entry = reserved_ports_.find(from_node);
    if (entry == reserved_ports_.end()) return;
    auto it = entry->second.find(connection_name);
    if (it == entry->second.end()) return;
    port = it->second;
    entry->second.erase(it);
    if (entry->second.empty()) reserved_ports_.erase(entry);
  }
  node_->MergePorts(port, from_node, connector_port_name);
}

void NodeController::HandleRequestIntroduction(const ports::NodeName& from_node,
                                               const ports::NodeName& name) {
  {
    base::AutoLock hold(broker_lock_);
    if (broker_name_.is_valid()) {
      base::AutoUnlock unhold(broker_lock_);
      DropSender(from_node);
      return;
    }
  }
  base::RefPtr<NodeChannel> requestor = FindPeerChannel(from_node);
  if (name == from_node || !name.is_valid() || !requestor ||
      isolated_peer_names_.count(from_node)) {
    DropSender(from_node);
    return;
  }
  base::RefPtr<NodeChannel> requested = FindPeerChannel(name);
  // A pipe end reaches a process only through its process handle: a node
  // whose process this broker does not hold (one joined by pipe name)
  // could take no end of ours, and refuses the handle as malformed, which
  // would drop its broker. It is introduced to nobody, like a node that is
  // not a peer.
  if (!requested || !requested->HasPeerProcess() || !requestor->HasPeerProcess()) {
    requestor->SendIntroduce(name, PlatformHandle(), 0);
    return;
  }
  PlatformChannel pair;
  requestor->SendIntroduce(name, pair.TakeLocalEndpoint().TakePlatformHandle(),
                           requested->PeerCapabilities());
  requested->SendIntroduce(from_node, pair.TakeRemoteEndpoint().TakePlatformHandle(),
                           requestor->PeerCapabilities());
}

void NodeController::HandleIntroduce(const ports::NodeName& from_node, const ports::NodeName& name,
                                     PlatformHandle channel_handle, uint64_t capabilities) {
  ports::NodeName broker_name;
  {
    base::AutoLock hold(broker_lock_);
    broker_name = broker_name_;
  }
  if (!broker_name.is_valid() || broker_name != from_node ||
      isolated_peer_names_.count(from_node)) {
    DropSender(from_node);
    return;
  }
  if (channel_handle.is_valid()) {
    // An introduced peer holds nothing of ours: it cannot send handles.
    base::RefPtr<NodeChannel> channel = NodeChannel::Create(
        this, ConnectionParams(PlatformChannelEndpoint(std::move(channel_handle))),
        HandlePolicy::kHandlesRefused, io_task_runner(), ProcessErrorCallback());
    channel->AddPeerCapabilities(capabilities);
    RegisterPeer(name, channel, /*start_channel=*/true, /*allow_name_reuse=*/false);
    return;
  }
  node_->LostConnectionToNode(name);
  MessageQueue dropped;
  {
    base::AutoLock hold(peers_lock_);
    auto it = introduction_backlog_.find(name);
    if (it != introduction_backlog_.end()) {
      dropped = std::move(it->second);
      introduction_backlog_.erase(it);
    }
  }
}

void NodeController::HandleBroadcast(const ports::NodeName& from_node,
                                     std::unique_ptr<ChannelMessage> message) {
  bool has_broker = false;
  {
    base::AutoLock hold(broker_lock_);
    has_broker = broker_name_.is_valid();
  }
  if (has_broker || isolated_peer_names_.count(from_node)) {
    DropSender(from_node);
    return;
  }
  std::unique_ptr<ports::PortsEvent> event = EventFromChannelMessage(from_node, std::move(message));
  if (!event) return;
  // The one broadcast is the removal of a dead proxy; a node may announce
  // only its own, named, proxy: any other would destroy ports of nodes that
  // are alive.
  if (event->type() == ports::PortsEvent::Type::kBypassProxy) {
    const auto* bypass = static_cast<const ports::BypassProxyEvent*>(event.get());
    if (bypass->proxy_node() != from_node || !bypass->proxy_port().is_valid()) {
      event.reset();
      if (from_node != name_) DropSender(from_node);
      return;
    }
  }
  base::AutoLock hold(peers_lock_);
  for (auto& [name, channel] : peers_) {
    std::unique_ptr<ports::PortsEvent> copy = event->CloneForBroadcast();
    if (!copy) break;
    void* data = nullptr;
    std::unique_ptr<ChannelMessage> out =
        NodeChannel::NewEventMessage(0, copy->GetSerializedSize(), &data, 0);
    if (!out) break;
    copy->Serialize(data);
    channel->SendEventMessage(std::move(out));
  }
}

void NodeController::HandleRelayEventMessage(const ports::NodeName& from_node, HANDLE,
                                             const ports::NodeName& destination,
                                             std::unique_ptr<ChannelMessage> message) {
  if (!IsBrokerProcess() && GetBrokerChannel()) {
    LOG(ERROR) << "Non-broker refusing to relay message.";
    DropSender(from_node);
    return;
  }
  if (isolated_peer_names_.count(from_node)) {
    DropSender(from_node);
    return;
  }
  if (destination == name_) {
    HandleEventMessage(from_node, std::move(message));
    return;
  }
  if (base::RefPtr<NodeChannel> peer = FindPeerChannel(destination)) {
    if (message->CarriesHandles() && !peer->HasPeerProcess()) {
      DropUnrelayableMessage(from_node, destination, peer.get(), std::move(message));
      return;
    }
    peer->SendEventMessageFromRelay(from_node, std::move(message));
  }
}

void NodeController::HandleEventMessageFromRelay(const ports::NodeName& from_node,
                                                 const ports::NodeName& source_node,
                                                 std::unique_ptr<ChannelMessage> message) {
  base::RefPtr<NodeChannel> broker = GetBrokerChannel();
  if (!broker || broker != FindPeerChannel(from_node) || isolated_peer_names_.count(from_node)) {
    LOG(ERROR) << "Refusing relayed message from non-broker node.";
    DropSender(from_node);
    return;
  }
  // Nothing is relayed from this node to itself, nor from no node: a
  // relayed event that claims either is the broker's malformed message.
  // Taken as the source's, it would have this node lose itself, and with
  // that every port whose peer is here.
  if (!source_node.is_valid() || source_node == name_) {
    DropPeerForMalformedMessage(from_node);
    return;
  }
  HandleEventMessage(source_node, std::move(message));
}

void NodeController::HandleAcceptPeer(const ports::NodeName& from_node, const ports::NodeName&,
                                      const ports::NodeName& peer_name,
                                      const ports::PortName& port_name) {
  auto connection = isolated_connections_.find(from_node);
  if (connection == isolated_connections_.end()) {
    DropSender(from_node);
    return;
  }
  // The sender may take a name that is free or was an isolated peer's; never
  // zero, and never that of a node that joined through an invitation or the
  // broker, which it would otherwise cut off and impersonate.
  bool refused = !peer_name.is_valid() || pending_invitees_.count(peer_name) ||
                 isolated_connections_.count(peer_name);
  if (!refused && peer_name != name_ && !isolated_peer_names_.count(peer_name)) {
    refused = FindPeerChannel(peer_name) != nullptr;
    base::AutoLock hold(inviter_lock_);
    refused |= peer_name == inviter_name_;
  }
  if (!refused && peer_name != name_) {
    base::AutoLock hold(broker_lock_);
    refused = peer_name == broker_name_;
  }
  if (refused) {
    DropSender(from_node);
    return;
  }

  base::RefPtr<NodeChannel> channel = connection->second.channel;
  ports::PortRef local_port = connection->second.local_port;
  if (!connection->second.name.empty()) {
    isolated_connection_names_[connection->second.name] = peer_name;
  }
  isolated_connections_.erase(connection);

  if (peer_name != name_) {
    // Ends an earlier isolated connection to that node. Only then: the
    // removal tells the ports node that the node is lost, which it remembers.
    if (isolated_peer_names_.count(peer_name)) RemovePeer(peer_name, nullptr);
    RegisterPeer(peer_name, channel, /*start_channel=*/false, /*allow_name_reuse=*/true);
    isolated_peer_names_.insert(peer_name);
  }
  // Only the side with the smaller port name starts the merge.
  if (local_port.name() < port_name) node_->MergePorts(local_port, peer_name, port_name);
}

}  // namespace vyro::core
