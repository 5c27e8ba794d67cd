// The ports node: the one owner of all ports of a process. It knows nothing
// of pipes or processes; it talks to the rest of the world through its
// NodeDelegate (the node controller), which carries events to other nodes
// and tells port users about status changes.
//
// Lock order: the ports lock (both maps) before port locks; several port
// locks only through one PortLocker. No ports-layer lock is held while the
// node calls its delegate or destroys messages.
#ifndef VYRO_CORE_PORTS_NODE_H_
#define VYRO_CORE_PORTS_NODE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/name.h"
#include "vyro/core/ports/port.h"

namespace vyro::core::ports {

// Results of every Node operation.
enum : int {
  kPortsOk = 0,
  kPortsErrorUnknownPort = -10,
  kPortsErrorPortExists = -11,
  kPortsErrorUnexpectedState = -12,
  kPortsErrorCannotSendSelf = -13,
  kPortsErrorPeerClosed = -14,
  kPortsErrorCannotSendPeer = -15,
  // The sending node held back more events at one port than the ordering
  // of a well-behaved node ever needs: what it had held there is dropped,
  // and its caller should drop that node.
  kPortsErrorSenderMisbehaved = -16,
  kPortsErrorNotImplemented = -100,
};

class NodeDelegate {
 public:
  virtual ~NodeDelegate() = default;
  // Delivers `event` to `node`. For the node's own name the event comes back
  // into Node::AcceptEvent(own name, event) on the calling thread;
  // otherwise it is serialized and sent.
  virtual void ForwardEvent(const NodeName& node, ScopedEvent event) = 0;
  // Delivers `event` to every other node of the network (the dead-proxy
  // bypass only).
  virtual void BroadcastEvent(ScopedEvent event) = 0;
  // The port's user must look at its status again.
  virtual void PortStatusChanged(const PortRef& port) = 0;
};

// The most events one port holds back, waiting for their turn, from the
// ports of one other node. A well-behaved node has only the events sent
// during one proxy removal (or one relay) waiting at a time; a node that
// names senders or control numbers that never come up would grow the hold
// for ever.
inline constexpr size_t kMaxHeldEventsFromOneNode = 16384;

struct PortStatus {
  bool has_messages = false;
  bool receiving_messages = false;
  bool peer_closed = false;
  bool peer_remote = false;
  size_t queued_message_count = 0;
  size_t queued_num_bytes = 0;
  size_t unacknowledged_message_count = 0;
};

class Node {
 public:
  Node(const NodeName& name, NodeDelegate* delegate);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Drops every port reference; sends nothing.
  ~Node();

  const NodeName& name() const { return name_; }

  // Whether every port either lives with its peer on this node or is a
  // receiving end (closed ports, which wait only for their last events and
  // may wait for ever once a node was lost, do not count).
  bool CanShutDownCleanly();

  int FindPort(const PortName& name, PortRef* port_ref);
  int CreateUninitializedPort(PortRef* port_ref);
  int InitializePort(const PortRef& port_ref, const NodeName& peer_node,
                     const PortName& peer_port, const NodeName& prev_node,
                     const PortName& prev_port);
  int CreatePortPair(PortRef* port0_ref, PortRef* port1_ref);
  int SetUserData(const PortRef& port_ref, base::RefPtr<UserData> user_data);
  int GetUserData(const PortRef& port_ref, base::RefPtr<UserData>* user_data);
  int ClosePort(const PortRef& port_ref);
  int GetPortStatus(const PortRef& port_ref, PortStatus* port_status);
  int TakeNextMessage(const PortRef& port_ref, std::unique_ptr<UserMessageEvent>* message);
  int SendUserMessage(const PortRef& port_ref, std::unique_ptr<UserMessageEvent> message);
  int SetReadAckRequestInterval(const PortRef& port_ref, uint64_t interval);

  // Every event arriving from `from_node`, this node's own included; the
  // event is consumed whatever the result. kPortsErrorSenderMisbehaved
  // says that `from_node` (never this node) must be dropped.
  int AcceptEvent(const NodeName& from_node, ScopedEvent event);

  // Sends `port_ref` (a receiving port) to be merged with `destination_port`
  // of `destination_node`, whose merge_pending is set.
  int MergePorts(const PortRef& port_ref, const NodeName& destination_node,
                 const PortName& destination_port);
  // Fuses two pipes of this node: the peers of `a` and `b` become each
  // other's peers.
  int MergeLocalPorts(const PortRef& a, const PortRef& b);
  int LostConnectionToNode(const NodeName& node);

  // For tests: whether the peer-port map lists exactly the ports with a
  // valid peer, each once under its peer, with no empty entries; on false,
  // `problem` says what is wrong.
  bool CheckPeerPortMapForTesting(std::string* problem);
  // For tests: the number of ports on the node.
  size_t PortCountForTesting();
  // For tests: the ports on the node.
  std::vector<PortRef> PortsForTesting();

 private:
  struct PendingPreviousPeerUpdate {
    NodeName receiver;
    PortName port;
    PortName from_port;
    uint64_t sequence_num;
    NodeName new_prev_node;
    PortName new_prev_port;
  };

  using UserMessages = std::vector<std::unique_ptr<UserMessageEvent>>;
  // User messages held back for ordering, with the node each came from.
  using PendingMessages = std::vector<std::pair<NodeName, std::unique_ptr<UserMessageEvent>>>;

  int AddPortWithName(const PortName& name, base::RefPtr<Port> port);
  void ErasePort(const PortName& name);
  int AcceptPort(const PortName& port_name, const PortDescriptor& port_descriptor);

  int DispatchEvent(const PortRef& port_ref, const NodeName& from_node, ScopedEvent event);
  int OnUserMessage(const PortRef& port_ref, const NodeName& from_node,
                    std::unique_ptr<UserMessageEvent> message);
  int OnPortAccepted(const PortRef& port_ref);
  int OnBypassProxy(const PortRef& port_ref, const NodeName& from_node,
                    std::unique_ptr<BypassProxyEvent> event);
  int OnBypassProxyAck(const PortRef& port_ref, std::unique_ptr<BypassProxyAckEvent> event);
  int OnPeerClosed(const PortRef& port_ref, const NodeName& from_node,
                   std::unique_ptr<PeerClosedEvent> event);
  int OnMergePort(const PortRef& port_ref, std::unique_ptr<MergePortEvent> event);
  int OnReadAckRequest(const PortRef& port_ref, std::unique_ptr<ReadAckRequestEvent> event);
  int OnReadAck(const PortRef& port_ref, std::unique_ptr<ReadAckEvent> event);
  int OnUpdatePreviousPeer(const PortRef& port_ref,
                           std::unique_ptr<UpdatePreviousPeerEvent> event);

  int PrepareToForwardUserMessage(const PortRef& forwarding_port_ref,
                                  PortState expected_port_state, bool ignore_closed_peer,
                                  UserMessageEvent* message, NodeName* forward_to_node);
  int ForwardUserMessagesFromProxy(const PortRef& port_ref);
  void InitiateProxyRemoval(const PortRef& port_ref);
  void TryRemoveProxy(const PortRef& port_ref);
  void DestroyAllPortsWithPeer(const NodeName& node_name, const PortName& port_name);
  // Before receiving ports lose their peer (or their previous peer, which
  // alone could send the events their held-back messages wait for): the
  // user messages each holds back for their turn in its control order move
  // to its message queue.
  void QueueHeldMessagesOfPortsWithPeer(const NodeName& node_name, const PortName& port_name);
  void QueueHeldMessagesOfPortsWithPrevious(const NodeName& node_name,
                                            const PortName& port_name);
  void QueueHeldMessages(const std::vector<PortRef>& receiving_ports);
  // Accepts the ports a message from another node carries; on a refusal the
  // ones accepted are closed, the message is destroyed and the error is the
  // result.
  int AcceptCarriedPorts(const NodeName& from_node, std::unique_ptr<UserMessageEvent>* message);
  // Closes the proxies whose previous peer was (node, port), or any port of
  // that node with the invalid port name: nothing more can reach them, and
  // their bypass can never be acknowledged.
  void DestroyProxiesWithPrevious(const NodeName& node_name, const PortName& port_name);
  // Makes `port` (locked, a proxy) a dead proxy: closed, its messages taken.
  static void KillProxyLocked(const PortName& name, Port* port,
                              std::vector<PortName>* dead_proxies, UserMessages* undelivered,
                              PendingMessages* pending);
  // Handles messages held back at a port that is gone as messages that
  // arrive for no port: the ports they carry are taken (so that the
  // proxies they left behind hear of them) and closed.
  void DropPendingMessages(PendingMessages messages);
  bool IsLostNode(const NodeName& node);
  // A proxy made from a port whose previous peer is on a lost node can
  // never be bypassed: it dies at once.
  void DestroyProxyIfPreviousPeerLost(const PortRef& port_ref);
  // Broadcasts each dead proxy and closes what pointed at it here.
  void AnnounceDeadProxies(const std::vector<PortName>& dead_proxies);
  int MergePortsInternal(const PortRef& port0_ref, const PortRef& port1_ref,
                         bool allow_close_on_bad_state);

  // Closes every carried port of `messages` that is still on the node, then
  // destroys the messages (no lock held).
  void CloseCarriedPortsAndDestroy(UserMessages messages);

  void MaybeResendAck(const PortRef& port_ref);
  void MaybeResendAckRequest(const PortRef& port_ref);
  void MaybeForwardAckRequest(const PortRef& port_ref);

  // Keep the peer-port map in step with a port's peer.
  void UpdatePortPeerAddress(const PortName& local_port_name, Port* local_port,
                             const NodeName& new_peer_node, const PortName& new_peer_port)
      EXCLUSIVE_LOCKS_REQUIRED(ports_lock_);
  void RemoveFromPeerPortMap(const PortName& local_port_name, Port* local_port)
      EXCLUSIVE_LOCKS_REQUIRED(ports_lock_);
  void SwapPortPeers(const PortName& port0_name, Port* port0, const PortName& port1_name,
                     Port* port1) EXCLUSIVE_LOCKS_REQUIRED(ports_lock_);
  void AddToPeerPortMap(const PortName& local_port_name, Port* local_port,
                        const NodeName& peer_node, const PortName& peer_port)
      EXCLUSIVE_LOCKS_REQUIRED(ports_lock_);
  // Turns `port` (locked, kReceiving) into a buffering proxy that sends to
  // its new self `new_name` on `target`, filling `descriptor` and `update`.
  void ConvertToProxy(const PortName& port_name, Port* port, const NodeName& target,
                      PortName* new_name, PortDescriptor* descriptor,
                      PendingPreviousPeerUpdate* update) EXCLUSIVE_LOCKS_REQUIRED(ports_lock_);

  // Whether `port` (locked) can accept more user messages.
  static bool CanAcceptMoreMessages(const Port* port);

  const NodeName name_;
  const base::GuardedPtr<NodeDelegate> delegate_;

  // A sorted vector of {local port name, PortRef}: usually one entry, more
  // while bypassed proxies still point at the same peer.
  using LocalPorts = std::vector<std::pair<PortName, PortRef>>;
  using PeerPorts = std::unordered_map<PortName, LocalPorts, NameHash>;

  base::Lock ports_lock_;
  std::unordered_map<PortName, base::RefPtr<Port>, NameHash> ports_ GUARDED_BY(ports_lock_);
  std::unordered_map<NodeName, PeerPorts, NameHash> peer_port_maps_ GUARDED_BY(ports_lock_);
  // Nodes this node lost: an event that arrives later and names one of
  // them as a port's new peer or previous peer dooms that port at once.
  std::unordered_set<NodeName, NameHash> lost_nodes_ GUARDED_BY(ports_lock_);
};

}  // namespace vyro::core::ports

#endif  // VYRO_CORE_PORTS_NODE_H_
