// NodeController: the process's member of the network of nodes. It owns the
// process's ports node under a random name, keeps the peer nodes and the
// node channels that reach them, and decides for every outgoing port event
// whether it leaves directly over the peer's channel, is relayed by the
// broker (a message carrying handles for a process whose handle we lack),
// or waits until the broker has introduced the two nodes. It is the ports
// node's delegate and the delegate of every node channel; Core makes it on
// first use and keeps it for the life of the process.
//
// Routing of an event for another node:
//   - a message carrying handles goes directly when the peer's channel holds
//     its process; otherwise a non-broker relays it through its broker, or
//     keeps it until a broker is known; a broker that cannot deliver it
//     closes the ports it carries and drops it with an error line;
//   - any other message goes over the peer's channel; with no channel, a
//     node that knows its broker queues it and asks once for an
//     introduction, and otherwise it is dropped.
//
// Threads: host threads send (through the ports node) on the calling
// thread; peers are registered and removed, and every node-channel handler
// runs, on the IO thread, which alone writes `peers_`.
//
// Locking: every field group has its own Lock, none re-entrant. No lock is
// held while the ports node is called or a message is sent, except that the
// locks are taken in the order `inviter_merges_lock_`, `inviter_lock_`,
// `peers_lock_`, then a node channel's locks, and `shutdown_lock_` before the
// ports node's lock.
#ifndef VYRO_CORE_NODE_CONTROLLER_H_
#define VYRO_CORE_NODE_CONTROLLER_H_

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/writable_shared_region.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/thread_annotations.h"
#include "vyro/core/node_channel.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/name.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/ports/port.h"
#include "vyro/public/cpp/platform/connection_params.h"
#include "vyro/public/cpp/platform/handle_policy.h"
#include "vyro/public/cpp/platform/platform_channel_endpoint.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

class BrokerClient;
class ChannelMessage;
class PortStatusListener;

class NodeController : public ports::NodeDelegate, public NodeChannelDelegate {
 public:
  // Names retired by RemovePeer per generation; two generations are kept.
  static constexpr size_t kMaxRetiredNames = 50000;

  // Made by Core on first use and never destroyed.
  NodeController();
  NodeController(const NodeController&) = delete;
  NodeController& operator=(const NodeController&) = delete;
  ~NodeController() override;

  const ports::NodeName& name() const { return name_; }
  ports::Node* node() { return node_.get(); }

  // Once, after the IO thread has started: the peers are dropped when the IO
  // thread's loop goes.
  void AttachIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner)
      LOCKS_EXCLUDED(io_task_runner_lock_);
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner() const
      LOCKS_EXCLUDED(io_task_runner_lock_);

  // The port operations of the dispatchers. SetPortStatusListener keeps
  // `listener` (none clears it) with the port: -12 for a closed port, else
  // 0. ClosePort drops the listener first. SendUserMessage takes `message`
  // whatever it answers.
  int SetPortStatusListener(const ports::PortRef& port, base::RefPtr<PortStatusListener> listener);
  void ClosePort(const ports::PortRef& port);
  int SendUserMessage(const ports::PortRef& port,
                      std::unique_ptr<ports::UserMessageEvent> message);
  int MergeLocalPorts(const ports::PortRef& port0, const ports::PortRef& port1);

  // Joins `port` to the inviter's port of `name` once the inviter is known;
  // closes it when merges with the inviter are refused.
  void MergePortWithInviter(const std::string& name, const ports::PortRef& port)
      LOCKS_EXCLUDED(inviter_merges_lock_, inviter_lock_, peers_lock_);

  // Runs `callback` once shut-down is possible: every port of the node is
  // local or receiving. Any thread.
  void RequestShutdown(base::OnceClosure callback);

  // Invitations, on host threads; the rest of each exchange runs on the IO
  // thread. SendBrokerClientInvitation reserves `attached_ports` for the
  // invitee under a fresh token and connects to it over the transport in
  // `connection_params`; `process` (may be empty) is the invitee's.
  // AcceptBrokerClientInvitation joins the network of the inviter at the
  // far end of the transport; unless the transport is a direct channel it
  // blocks until the inviter's broker initialisation has been read.
  // ConnectIsolated links `port` with the port of the process at the far end
  // without any broker; a non-empty `connection_name` replaces an earlier
  // connection of the same name.
  void SendBrokerClientInvitation(base::Process process, ConnectionParams connection_params,
                                  std::vector<std::pair<std::string, ports::PortRef>> attached_ports,
                                  ProcessErrorCallback process_error_handler)
      LOCKS_EXCLUDED(reserved_ports_lock_);
  void AcceptBrokerClientInvitation(ConnectionParams connection_params)
      LOCKS_EXCLUDED(inviter_merges_lock_);
  void ConnectIsolated(ConnectionParams connection_params, const ports::PortRef& port,
                       std::string_view connection_name);

  // Every queued and later merge with the inviter closes its port, and so
  // does every merge sent to it and not answered yet, until the next
  // invitation is accepted.
  void RefuseInviterMerges() LOCKS_EXCLUDED(inviter_merges_lock_);

  // The controller deletes itself when the IO thread's loop goes.
  void DeleteWithIOThread();

  // A writable shared-memory region of `size` bytes for a shared buffer or
  // a data pipe: asked of the broker by a broker client (unless shared
  // memory is made directly), made here otherwise. Invalid on failure. Any
  // thread.
  base::WritableSharedRegion CreateSharedMemoryRegion(uint64_t size);

  // Peers. FindPeerChannel: any thread. RegisterPeer and RemovePeer: the IO
  // thread. The first registration of a name wins; a removed name stays
  // retired for at least the next kMaxRetiredNames removals unless
  // `allow_name_reuse`.
  base::RefPtr<NodeChannel> FindPeerChannel(const ports::NodeName& name)
      LOCKS_EXCLUDED(peers_lock_);
  void RegisterPeer(const ports::NodeName& name, base::RefPtr<NodeChannel> channel,
                    bool start_channel, bool allow_name_reuse) LOCKS_EXCLUDED(peers_lock_);
  void RemovePeer(const ports::NodeName& name, NodeChannel* channel)
      LOCKS_EXCLUDED(peers_lock_, reserved_ports_lock_, inviter_lock_);
  // Routes `event` to `node`, another node than this one; any thread.
  void SendEventToPeer(const ports::NodeName& node, ports::ScopedEvent event);
  // Shuts every channel down and forgets every peer (the IO thread's loop
  // is going).
  void DisconnectAllPeers();

  // The event of an arriving event message, its user message adopted and
  // marked as coming from `from_node`; none when it does not deserialize.
  std::unique_ptr<ports::PortsEvent> EventFromChannelMessage(
      const ports::NodeName& from_node, std::unique_ptr<ChannelMessage> message);

  // Whether `node` is a peer whose channel reports to a process-error
  // handler, and the report of a bad user message to it (nothing when the
  // peer or its handler is gone by then).
  bool PeerHasBadMessageHandler(const ports::NodeName& node);
  void ReportBadMessageToPeer(const ports::NodeName& node, const std::string& error);

  // ports::NodeDelegate:
  void ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) override;
  void BroadcastEvent(ports::ScopedEvent event) override;
  void PortStatusChanged(const ports::PortRef& port) override;

  // NodeChannelDelegate:
  void HandleAcceptInvitee(const ports::NodeName& from_node, const ports::NodeName& inviter_name,
                           const ports::NodeName& token) override;
  void HandleAcceptInvitation(const ports::NodeName& from_node, const ports::NodeName& token,
                              const ports::NodeName& invitee_name) override;
  void HandleAddBrokerClient(const ports::NodeName& from_node, const ports::NodeName& client_name,
                             base::Process client_process) override;
  void HandleBrokerClientAdded(const ports::NodeName& from_node,
                               const ports::NodeName& client_name,
                               PlatformHandle broker_channel) override;
  void HandleAcceptBrokerClient(const ports::NodeName& from_node,
                                const ports::NodeName& broker_name, PlatformHandle broker_channel,
                                uint64_t broker_capabilities) override;
  void HandleEventMessage(const ports::NodeName& from_node,
                          std::unique_ptr<ChannelMessage> message) override;
  void HandleRequestPortMerge(const ports::NodeName& from_node,
                              const ports::PortName& connector_port_name,
                              const std::string& connection_name) override;
  void HandleRequestIntroduction(const ports::NodeName& from_node,
                                 const ports::NodeName& name) override;
  void HandleIntroduce(const ports::NodeName& from_node, const ports::NodeName& name,
                       PlatformHandle channel_handle, uint64_t capabilities) override;
  void HandleBroadcast(const ports::NodeName& from_node,
                       std::unique_ptr<ChannelMessage> message) override;
  void HandleRelayEventMessage(const ports::NodeName& from_node, HANDLE from_process,
                               const ports::NodeName& destination,
                               std::unique_ptr<ChannelMessage> message) override;
  void HandleEventMessageFromRelay(const ports::NodeName& from_node,
                                   const ports::NodeName& source_node,
                                   std::unique_ptr<ChannelMessage> message) override;
  void HandleAcceptPeer(const ports::NodeName& from_node, const ports::NodeName& token,
                        const ports::NodeName& peer_name,
                        const ports::PortName& port_name) override;
  void OnChannelError(const ports::NodeName& node, NodeChannel* channel) override;

  // For tests: the broker's name, as accepting a broker client sets it.
  void SetBrokerNameForTesting(const ports::NodeName& name) LOCKS_EXCLUDED(broker_lock_);
  size_t IntroductionBacklogSizeForTesting(const ports::NodeName& name)
      LOCKS_EXCLUDED(peers_lock_);
  size_t RelayBacklogSizeForTesting(const ports::NodeName& name) LOCKS_EXCLUDED(broker_lock_);

 private:
  using MessageQueue = std::deque<std::unique_ptr<ChannelMessage>>;

  // The channel of the broker, or null (always in the broker).
  base::RefPtr<NodeChannel> GetBrokerChannel() LOCKS_EXCLUDED(broker_lock_);
  // Where a user message sat in its pipe: the port it was addressed to, the
  // port of this node that sent it, and its two sequence numbers.
  struct UserMessagePlace {
    ports::PortName target_port;
    ports::PortName from_port;
    uint64_t sequence_num = 0;
    uint64_t control_seq = 0;
  };
  // A message with handles that can never reach `node`: the ports it
  // carries (named in `carried_ports`, as `node` would have them) are closed
  // on this node as if `node` had lost them, the message is dropped, and
  // the pipe it travelled on is closed at that message (BreakPipeAt).
  void DropUndeliverableMessage(const ports::NodeName& node,
                                const std::vector<ports::PortName>& carried_ports,
                                const UserMessagePlace& place,
                                std::unique_ptr<ChannelMessage> message);
  // A pipe cannot go on past a message that was lost on the way: its
  // receiving end would wait for that sequence number for ever. The
  // receiving end on `node` is sent, in the lost message's place in its
  // control order, the closure of its peer after the message before; the
  // sending end here (the sending port, or the port a proxy here forwarded
  // for) sees its peer closed and sends nothing more.
  void BreakPipeAt(const ports::NodeName& node, const UserMessagePlace& place);
  // In the broker: a message with handles that `source` asked to relay to
  // `destination`, whose process this broker does not hold, so that the
  // handles it took out of `source` cannot be moved on. It is dropped with
  // its handles; the proxies its carried ports left on `source` are told
  // that their far side is dead, and `destination` is sent, as if relayed
  // from `source`, the closure of the pipe in the message's place.
  void DropUnrelayableMessage(const ports::NodeName& source, const ports::NodeName& destination,
                              NodeChannel* destination_channel,
                              std::unique_ptr<ChannelMessage> message);
  // The peer sent something it must not: reported as malformed, then
  // dropped.
  void DropPeerForMalformedMessage(const ports::NodeName& node);
  void RunShutdownCallbackIfIdle() LOCKS_EXCLUDED(shutdown_lock_);

  // The IO-thread steps of the invitations.
  void StartBrokerClientInvitation(base::Process process, ConnectionParams connection_params,
                                   const ports::NodeName& token,
                                   ProcessErrorCallback process_error_handler);
  void OpenInviteeChannel(base::Process process, ConnectionParams connection_params,
                          const ports::NodeName& token, HandlePolicy handle_policy,
                          ProcessErrorCallback process_error_handler);
  void OnInviteePipeConnected(base::Process process, const ports::NodeName& token,
                              ProcessErrorCallback process_error_handler, bool transfer_mark,
                              PlatformChannelEndpoint endpoint);
  // An invitation that can go no further: its reserved ports are closed, so
  // the host's ends see their peers closed, and the host hears `error`.
  void EndInvitation(const ports::NodeName& token, const ProcessErrorCallback& process_error_handler,
                     const std::string& error);
  void OpenInviterChannel(ConnectionParams connection_params, HandlePolicy handle_policy,
                          PlatformHandle broker_host_handle) LOCKS_EXCLUDED(inviter_lock_);
  void OpenIsolatedChannel(ConnectionParams connection_params, ports::PortRef port,
                           std::string connection_name);
  // The registered channel of the inviter, or null.
  base::RefPtr<NodeChannel> GetInviterChannel() LOCKS_EXCLUDED(inviter_lock_);
  // Whether `name` may be taken by a peer that claims it: not zero, not
  // ours, neither a peer nor retired.
  bool IsClaimableName(const ports::NodeName& name) LOCKS_EXCLUDED(peers_lock_);
  // A sender refused by a handler: its channel, pending invitation or
  // isolated connection goes, with everything kept for it.
  void DropSender(const ports::NodeName& from_node);
  // Sends one merge request for `port` over `inviter`.
  void SendMergeRequest(NodeChannel* inviter, const std::string& name, const ports::PortRef& port);

  const ports::NodeName name_;
  const std::unique_ptr<ports::Node> node_;

  mutable base::Lock io_task_runner_lock_;
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_ GUARDED_BY(io_task_runner_lock_);

  base::Lock peers_lock_;
  std::unordered_map<ports::NodeName, base::RefPtr<NodeChannel>, ports::NameHash> peers_
      GUARDED_BY(peers_lock_);
  std::unordered_set<ports::NodeName, ports::NameHash> older_retired_names_
      GUARDED_BY(peers_lock_);
  std::unordered_set<ports::NodeName, ports::NameHash> retired_names_ GUARDED_BY(peers_lock_);
  std::unordered_map<ports::NodeName, MessageQueue, ports::NameHash> introduction_backlog_
      GUARDED_BY(peers_lock_);

  base::Lock reserved_ports_lock_;
  std::map<ports::NodeName, std::map<std::string, ports::PortRef>> reserved_ports_
      GUARDED_BY(reserved_ports_lock_);

  base::Lock inviter_merges_lock_;
  std::vector<std::pair<std::string, ports::PortRef>> inviter_merges_
      GUARDED_BY(inviter_merges_lock_);
  bool inviter_merges_refused_ GUARDED_BY(inviter_merges_lock_) = false;
  // The ports whose merge requests went to the inviter; those still waiting
  // when the inviter goes are closed.
  std::vector<ports::PortRef> inviter_merges_sent_ GUARDED_BY(inviter_merges_lock_);

  base::Lock inviter_lock_;
  ports::NodeName inviter_name_ GUARDED_BY(inviter_lock_);
  base::RefPtr<NodeChannel> inviter_channel_ GUARDED_BY(inviter_lock_);

  base::Lock broker_lock_;
  ports::NodeName broker_name_ GUARDED_BY(broker_lock_);
  std::deque<ports::NodeName> clients_awaiting_broker_ GUARDED_BY(broker_lock_);
  std::unordered_map<ports::NodeName, MessageQueue, ports::NameHash> relay_backlog_
      GUARDED_BY(broker_lock_);

  // Written and read on the IO thread only, and cleared by RemovePeer and
  // DisconnectAllPeers inside their `peers_lock_` sections.
  struct IsolatedConnection {
    base::RefPtr<NodeChannel> channel;
    ports::PortRef local_port;
    std::string name;
  };
  std::unordered_map<ports::NodeName, base::RefPtr<NodeChannel>, ports::NameHash>
      pending_invitees_;
  std::map<ports::NodeName, IsolatedConnection> isolated_connections_;
  std::map<std::string, ports::NodeName> isolated_connection_names_;

  // Names of peers registered through isolated connections, which may be
  // replaced by a later isolated connection and may not act as a broker.
  // IO thread only.
  std::unordered_set<ports::NodeName, ports::NameHash> isolated_peer_names_;

  base::Lock shutdown_lock_;
  base::OnceClosure shutdown_callback_ GUARDED_BY(shutdown_lock_);
  std::atomic<bool> shutdown_requested_{false};

  bool delete_with_io_thread_ = false;
  std::unique_ptr<BrokerClient> broker_;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_NODE_CONTROLLER_H_
