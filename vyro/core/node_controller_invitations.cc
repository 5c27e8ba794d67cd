// The node controller's invitations: the inviter's three ways of reaching
// an invitee, the invitee's acceptance with its broker client, and isolated
// connections that bypass the broker.
//
// Handle policies follow who can move handles to whom: a channel takes
// handles out of a peer whose process it holds, adopts the values of an
// inviter or broker that moves handles into this process (the inviter's
// channel over a pipe the broker initialisation carried, a direct transport,
// the broker's channel), and refuses them on every other channel (an
// invitee reached without its process, an inviter that sent only a pipe
// name, isolated connections, introduced peers).
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/rand_util.h"
#include "vyro/core/broker_client.h"
#include "vyro/core/broker_host.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/platform_handle_in_transit.h"
#include "vyro/core/ports/port_locker.h"
#include "vyro/core/request_context.h"
#include "vyro/public/cpp/platform/named_platform_channel.h"
#include "vyro/public/cpp/platform/platform_channel.h"
#include "vyro/public/cpp/platform/platform_channel_server.h"

namespace vyro::core {
namespace {

constexpr char kUnableToEstablish[] = "Unable to establish Vyro channel";

ports::NodeName RandomToken() {
  ports::NodeName token;
  base::FillRandomBytes(&token, sizeof(token));
  return token;
}

}  // namespace

void NodeController::SendBrokerClientInvitation(
    base::Process process, ConnectionParams connection_params,
    std::vector<std::pair<std::string, ports::PortRef>> attached_ports,
    ProcessErrorCallback process_error_handler) {
  const ports::NodeName token = RandomToken();
  {
    base::AutoLock hold(reserved_ports_lock_);
    std::map<std::string, ports::PortRef>& reserved = reserved_ports_[token];
    // A name given twice keeps its first port.
    for (auto& [name, port] : attached_ports) reserved.emplace(name, port);
  }
  io_task_runner()->PostTask(
      FIXED_LOCATION("SendBrokerClientInvitation", "..\\..\\vyro\\core\\node_controller.cc", 205),
      base::BindOnce(&NodeController::StartBrokerClientInvitation, this, std::move(process),
                     std::move(connection_params), token, std::move(process_error_handler)));
}

void NodeController::StartBrokerClientInvitation(base::Process process,
                                                 ConnectionParams connection_params,
                                                 const ports::NodeName& token,
                                                 ProcessErrorCallback process_error_handler) {
  const bool transfer_mark = connection_params.transfer_mark();

  // A process the host opened without the right to duplicate handles can
  // take none of ours, its first pipe included: moving one into it would
  // stop this process. The invitation ends at once, and with it the
  // transport, so the invitee's wait for its first message ends too.
  if (process.IsValid() && !ProcessAllowsHandleDuplication(process.Handle())) {
    EndInvitation(token, process_error_handler, kUnableToEstablish);
    return;
  }

  // A direct channel: the transport is the node channel. Without the
  // invitee's process nothing it sends can carry a handle that means
  // anything here, its broker pipe included.
  if (connection_params.is_direct_channel()) {
    const HandlePolicy policy =
        process.IsValid() ? HandlePolicy::kHandlesAllowed : HandlePolicy::kHandlesRefused;
    OpenInviteeChannel(std::move(process), std::move(connection_params), token, policy,
                       std::move(process_error_handler));
    return;
  }

  // No process: the invitee connects to a named pipe whose name the broker
  // initialisation carries.
  if (!process.IsValid()) {
    NamedPlatformChannelOptions options;
    options.single_instance = true;
    NamedPlatformChannel server(options);
    PlatformChannelEndpoint server_endpoint = server.TakeServerEndpoint();
    if (!server_endpoint.is_valid()) {
      EndInvitation(token, process_error_handler, kUnableToEstablish);
      return;
    }
    // The host owns itself from here on.
    auto* host =
        new BrokerHost(base::Process(), std::move(connection_params), process_error_handler);
    host->SendPipeName(server.server_name());
    PlatformChannelServer::WaitForConnection(
        std::move(server_endpoint),
        base::BindOnce(&NodeController::OnInviteePipeConnected, this, base::Process(), token,
                       std::move(process_error_handler), transfer_mark));
    return;
  }

  // The process is known: a fresh pipe pair, whose far end the broker host
  // moves into the invitee.
  auto* host = new BrokerHost(process.Duplicate(), std::move(connection_params),
                              process_error_handler);
  PlatformChannel channel;
  ConnectionParams node_channel_params(channel.TakeLocalEndpoint());
  node_channel_params.set_transfer_mark(transfer_mark);
  if (!host->SendPipeHandle(channel.TakeRemoteEndpoint().TakePlatformHandle())) {
    EndInvitation(token, process_error_handler, kUnableToEstablish);
    return;
  }
  OpenInviteeChannel(std::move(process), std::move(node_channel_params), token,
                     HandlePolicy::kHandlesAllowed, std::move(process_error_handler));
}

void NodeController::OnInviteePipeConnected(base::Process process, const ports::NodeName& token,
                                            ProcessErrorCallback process_error_handler,
                                            bool transfer_mark, PlatformChannelEndpoint endpoint) {
  if (!endpoint.is_valid()) {
    EndInvitation(token, process_error_handler, kUnableToEstablish);
    return;
  }
  ConnectionParams params(std::move(endpoint));
  params.set_transfer_mark(transfer_mark);
  OpenInviteeChannel(std::move(process), std::move(params), token, HandlePolicy::kHandlesRefused,
                     std::move(process_error_handler));
}

void NodeController::EndInvitation(const ports::NodeName& token,
                                   const ProcessErrorCallback& process_error_handler,
                                   const std::string& error) {
  if (!process_error_handler.is_null()) process_error_handler.Run(error);
  RequestContext request_context(RequestContextSource::kSystem);
  // The reserved ports go with the token, so the host's ends see closure.
  RemovePeer(token, nullptr);
}

void NodeController::OpenInviteeChannel(base::Process process, ConnectionParams connection_params,
                                        const ports::NodeName& token, HandlePolicy handle_policy,
                                        ProcessErrorCallback process_error_handler) {
  const bool expects_broker_pipe =
      connection_params.is_direct_channel() && handle_policy == HandlePolicy::kHandlesAllowed;
  base::RefPtr<NodeChannel> channel =
      NodeChannel::Create(this, std::move(connection_params), handle_policy, io_task_runner(),
                          std::move(process_error_handler));
  // A direct-channel invitee makes its broker pipe itself and sends us one
  // end.
  if (expects_broker_pipe) channel->AllowBrokerHostBinding();
  pending_invitees_[token] = channel;
  channel->SetPeerName(token);
  if (process.IsValid()) channel->SetPeerProcess(std::move(process));
  channel->Start();
  channel->SendAcceptInvitee(name_, token);
}

void NodeController::AcceptBrokerClientInvitation(ConnectionParams connection_params) {
  PlatformHandle broker_host_handle;
  HandlePolicy policy = HandlePolicy::kHandlesAllowed;
  if (connection_params.is_direct_channel()) {
    // The broker pipe is made here; its far end reaches the inviter in a
    // bind-broker-host message.
    PlatformChannel broker_pipe;
    broker_ = std::make_unique<BrokerClient>(broker_pipe.TakeLocalEndpoint().TakePlatformHandle(),
                                             /*wait_for_initialization=*/false);
    broker_host_handle = broker_pipe.TakeRemoteEndpoint().TakePlatformHandle();
  } else {
    const bool leak_transport_handle = connection_params.leak_transport_handle();
    // Blocks until the broker initialisation has been read.
    broker_ = std::make_unique<BrokerClient>(connection_params.TakeEndpoint().TakePlatformHandle(),
                                             /*wait_for_initialization=*/true);
    PlatformChannelEndpoint inviter = broker_->TakeInviterEndpoint();
    if (!inviter.is_valid()) {
      RefuseInviterMerges();
      return;
    }
    // An inviter that gave only a pipe name holds nothing of ours and can
    // move no handle into this process.
    if (broker_->inviter_endpoint_by_name()) policy = HandlePolicy::kHandlesRefused;
    connection_params = ConnectionParams(std::move(inviter));
    connection_params.set_leak_transport_handle(leak_transport_handle);
  }
  base::AutoLock hold(inviter_merges_lock_);
  inviter_merges_refused_ = false;
  io_task_runner()->PostTask(
      FIXED_LOCATION("AcceptBrokerClientInvitation", "..\\..\\vyro\\core\\node_controller.cc", 256),
      base::BindOnce(&NodeController::OpenInviterChannel, this, std::move(connection_params),
                     policy, std::move(broker_host_handle)));
}

void NodeController::OpenInviterChannel(ConnectionParams connection_params,
                                        HandlePolicy handle_policy,
                                        PlatformHandle broker_host_handle) {
  const bool leak_transport_handle = connection_params.leak_transport_handle();
  base::RefPtr<NodeChannel> channel;
  {
    base::AutoLock hold(inviter_lock_);
    if (inviter_name_.is_valid()) {
      // A second accepted invitation: everything of the first goes.
      {
        base::AutoUnlock unhold(inviter_lock_);
        DisconnectAllPeers();
      }
      inviter_name_ = ports::NodeName();
    }
    inviter_channel_ = NodeChannel::Create(this, std::move(connection_params), handle_policy,
                                           io_task_runner(), ProcessErrorCallback());
    if (leak_transport_handle) inviter_channel_->KeepPipeOpenAtShutDown();
    channel = inviter_channel_;
  }
  channel->Start();
  if (broker_host_handle.is_valid()) channel->SendBindBrokerHost(std::move(broker_host_handle));
}

void NodeController::ConnectIsolated(ConnectionParams connection_params,
                                     const ports::PortRef& port,
                                     std::string_view connection_name) {
  io_task_runner()->PostTask(
      FIXED_LOCATION("ConnectIsolated", "..\\..\\vyro\\core\\node_controller.cc", 266),
      base::BindOnce(&NodeController::OpenIsolatedChannel, this, std::move(connection_params),
                     port, std::string(connection_name)));
}

void NodeController::OpenIsolatedChannel(ConnectionParams connection_params, ports::PortRef port,
                                         std::string connection_name) {
  // Neither side holds the other's process: handles cannot cross.
  base::RefPtr<NodeChannel> channel =
      NodeChannel::Create(this, std::move(connection_params), HandlePolicy::kHandlesRefused,
                          io_task_runner(), ProcessErrorCallback());
  channel->MarkIsolated();
  RequestContext request_context(RequestContextSource::kLocalApiCall);
  const ports::NodeName token = RandomToken();
  isolated_connections_[token] = IsolatedConnection{channel, port, connection_name};

  if (!connection_name.empty()) {
    auto named = isolated_connection_names_.find(connection_name);
    if (named != isolated_connection_names_.end()) {
      const ports::NodeName recorded = named->second;
      if (recorded == name_) {
        // An earlier connection of this node to itself.
        auto self = isolated_connections_.find(name_);
        if (self != isolated_connections_.end()) {
          node_->ClosePort(self->second.local_port);
          isolated_connections_.erase(self);
        }
        isolated_connection_names_.erase(named);
      } else {
        // Ends a pending connection of that name, or drops its peer.
        RemovePeer(recorded, nullptr);
      }
    }
    isolated_connection_names_.emplace(connection_name, token);
  }

  channel->SetPeerName(token);
  channel->Start();
  {
    ports::SinglePortLocker locker(&port);
    locker.port()->merge_pending = true;
  }
  channel->SendAcceptPeer(name_, token, port.name());
}

base::RefPtr<NodeChannel> NodeController::GetInviterChannel() {
  ports::NodeName inviter_name;
  {
    base::AutoLock hold(inviter_lock_);
    inviter_name = inviter_name_;
  }
  if (!inviter_name.is_valid()) return nullptr;
  return FindPeerChannel(inviter_name);
}

bool NodeController::IsClaimableName(const ports::NodeName& name) {
  if (!name.is_valid() || name == name_) return false;
  base::AutoLock hold(peers_lock_);
  return !peers_.count(name) && !retired_names_.count(name) && !older_retired_names_.count(name);
}

}  // namespace vyro::core
