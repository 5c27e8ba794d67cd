// NodeChannel: this node's link with one peer node. It owns the Channel to
// the peer, turns the node controller's requests into node-channel messages,
// checks the messages that arrive and calls its NodeChannelDelegate (the
// node controller) with their fields; and it keeps what the controller
// learns of the peer: its name, capabilities and process.
//
//   RefPtr<NodeChannel> channel = NodeChannel::Create(
//       controller, std::move(params), HandlePolicy::kHandlesAllowed, io_runner, on_error);
//   channel->SetPeerName(token);
//   channel->Start();
//   channel->SendAcceptInvitee(own_name, token);
//
// Wire format: a ChannelMessage with a normal header whose payload begins
// with {u32 type, u32 zero}; offsets below are from the start of the
// payload, names are 16-byte node or port names, u64 values little-endian.
//
//   type name                  payload  fields after the header     handles
//   0  kAcceptInvitee          48       8 inviter name, 24 token,   none
//                                       40 u64 sender capabilities
//   1  kAcceptInvitation       48       8 token, 24 invitee name,   none
//                                       40 u64 sender capabilities
//   2  kAddBrokerClient        24       8 client name               1 process
//   3  kBrokerClientAdded      24       8 client name               1 pipe
//   4  kAcceptBrokerClient     40       8 broker name, 24 u64       0 or 1 pipe
//                                       sender caps, 32 u64 broker caps
//   5  kEventMessage           8 + n    8 a serialized port event   the event's
//   6  kRequestPortMerge       24 + k   8 port name, 24 connection  none
//                                       name (k >= 1 bytes)
//   7  kRequestIntroduction    32       8 node name, 24 zero        none
//   8  kIntroduce              32       8 node name, 24 u64 caps    0 or 1 pipe
//   9  kRelayEventMessage      24 + m   8 destination, 24 a whole   none
//                                       framed message (its table
//                                       holds the sender's values)
//   10 kBroadcastEvent         8 + m    8 a whole framed message    none
//                                       without handles
//   11 kEventMessageFromRelay  24 + p   8 source name, 24 the       the relayed
//                                       relayed message's payload   message's
//   12 kAcceptPeer             56       8 token, 24 sender's name,  none
//                                       40 port name
//   13 kBindBrokerHost         16       8 zero                      1 pipe
//
// Reading, on the IO thread inside a RequestContext of the system source:
// a payload of 8 bytes or less drops the peer (OnChannelError) without a
// report; types above 13 are ignored and their handles closed; a message
// that fails its type's checks is malformed: the process error handler,
// when there is one, gets "NodeChannel received a malformed message", then
// OnChannelError. Beyond the sizes, handle counts and embedded messages of
// the table, a message of a type that carries no handle is malformed when
// it carries any (adopted values could otherwise name, and so close,
// arbitrary handles of ours), and a kBindBrokerHost is taken only with a
// valid pipe, only once, and only on a channel its owner marked with
// AllowBrokerHostBinding. Handles no handler takes are closed.
//
// Lifetime: reference-counted, destroyed on the IO task runner whichever
// thread drops the last reference. The channel holds a reference to itself
// across every delegate call, so a handler that drops this peer (and with it
// the controller's references) never frees it in the middle of its own
// dispatch.
//
// Threads: senders run on any thread; link_lock_ orders them with shut-down
// and is held around Channel::Write. The read path runs on the IO thread.
// The peer name and capabilities have no lock: the controller and the read
// path set them on the IO thread.
#ifndef VYRO_CORE_NODE_CHANNEL_H_
#define VYRO_CORE_NODE_CHANNEL_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/task/io_thread.h"
#include "base/thread_annotations.h"
#include "vyro/core/broker_host.h"
#include "vyro/core/channel.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/ports/name.h"
#include "vyro/public/cpp/platform/connection_params.h"
#include "vyro/public/cpp/platform/handle_policy.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

class NodeChannel;

enum class NodeChannelMessageType : uint32_t {
  kAcceptInvitee = 0,
  kAcceptInvitation = 1,
  kAddBrokerClient = 2,
  kBrokerClientAdded = 3,
  kAcceptBrokerClient = 4,
  kEventMessage = 5,
  kRequestPortMerge = 6,
  kRequestIntroduction = 7,
  kIntroduce = 8,
  kRelayEventMessage = 9,
  kBroadcastEvent = 10,
  kEventMessageFromRelay = 11,
  kAcceptPeer = 12,
  kBindBrokerHost = 13,
};

inline constexpr uint64_t kNodeChannelMessageHeaderSize = 8;

// The node controller's side of every node channel. Each call runs on the IO
// thread and takes first the sender's name: the channel's peer name at the
// time of the call. Handles and messages passed by value belong to the
// callee.
class NodeChannelDelegate {
 public:
  virtual ~NodeChannelDelegate() = default;

  virtual void HandleAcceptInvitee(const ports::NodeName& from_node,
                                   const ports::NodeName& inviter_name,
                                   const ports::NodeName& token) = 0;
  virtual void HandleAcceptInvitation(const ports::NodeName& from_node,
                                      const ports::NodeName& token,
                                      const ports::NodeName& invitee_name) = 0;
  // `client_process` is empty when the sender had no process to give.
  virtual void HandleAddBrokerClient(const ports::NodeName& from_node,
                                     const ports::NodeName& client_name,
                                     base::Process client_process) = 0;
  virtual void HandleBrokerClientAdded(const ports::NodeName& from_node,
                                       const ports::NodeName& client_name,
                                       PlatformHandle broker_channel) = 0;
  // `broker_channel` may be empty.
  virtual void HandleAcceptBrokerClient(const ports::NodeName& from_node,
                                        const ports::NodeName& broker_name,
                                        PlatformHandle broker_channel,
                                        uint64_t broker_capabilities) = 0;
  virtual void HandleEventMessage(const ports::NodeName& from_node,
                                  std::unique_ptr<ChannelMessage> message) = 0;
  virtual void HandleRequestPortMerge(const ports::NodeName& from_node,
                                      const ports::PortName& connector_port_name,
                                      const std::string& connection_name) = 0;
  virtual void HandleRequestIntroduction(const ports::NodeName& from_node,
                                         const ports::NodeName& name) = 0;
  // `channel_handle` may be empty.
  virtual void HandleIntroduce(const ports::NodeName& from_node, const ports::NodeName& name,
                               PlatformHandle channel_handle, uint64_t capabilities) = 0;
  virtual void HandleBroadcast(const ports::NodeName& from_node,
                               std::unique_ptr<ChannelMessage> message) = 0;
  // `from_process` is the sender's process, valid during the call only; the
  // message's handles have already been taken out of it.
  virtual void HandleRelayEventMessage(const ports::NodeName& from_node, HANDLE from_process,
                                       const ports::NodeName& destination,
                                       std::unique_ptr<ChannelMessage> message) = 0;
  virtual void HandleEventMessageFromRelay(const ports::NodeName& from_node,
                                           const ports::NodeName& source_node,
                                           std::unique_ptr<ChannelMessage> message) = 0;
  virtual void HandleAcceptPeer(const ports::NodeName& from_node, const ports::NodeName& token,
                                const ports::NodeName& peer_name,
                                const ports::PortName& port_name) = 0;
  virtual void OnChannelError(const ports::NodeName& node, NodeChannel* channel) = 0;
};

class NodeChannel
    : public base::RefCountedThreadSafe<NodeChannel, base::DestructOnSequenceTraits<NodeChannel>>,
      public ChannelDelegate {
 public:
  // Makes the channel to the peer over `connection_params` (its endpoint must
  // hold a pipe) with `handle_policy`, on `io_task_runner`. Peer name zero,
  // capabilities 0, no peer process. `process_error_handler` may be null.
  static base::RefPtr<NodeChannel> Create(
      NodeChannelDelegate* delegate, ConnectionParams connection_params,
      HandlePolicy handle_policy, base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
      ProcessErrorCallback process_error_handler);

  NodeChannel(const NodeChannel&) = delete;
  NodeChannel& operator=(const NodeChannel&) = delete;

  // A kEventMessage with room for `capacity` payload bytes (at least
  // event_size + 8), its header written; `*data` points at the event's
  // `event_size` bytes. Null when the message would be too large.
  static std::unique_ptr<ChannelMessage> NewEventMessage(uint64_t capacity, uint64_t event_size,
                                                         void** data, uint64_t num_handles);
  // The event bytes of a kEventMessage: false when the payload is shorter
  // than the 8-byte header.
  static bool EventDataOf(const ChannelMessage& message, const void** data, uint64_t* size);

  const base::RefPtr<base::SingleThreadTaskRunner>& owning_task_runner() const {
    return io_task_runner_;
  }

  // Under link_lock_, while the channel is still there.
  void Start() LOCKS_EXCLUDED(link_lock_);
  void ShutDown() LOCKS_EXCLUDED(link_lock_);
  void KeepPipeOpenAtShutDown() LOCKS_EXCLUDED(link_lock_);

  // Lets the peer send one kBindBrokerHost: the owner marks the channel of a
  // direct-channel invitee, whose broker pipe arrives that way. The mark is
  // spent by the first kBindBrokerHost; one that arrives unmarked is
  // malformed.
  void AllowBrokerHostBinding() { may_bind_broker_host_.store(true, std::memory_order_relaxed); }

  // Marks the channel of an isolated connection, whose peer no broker
  // knows: nothing for it can go through a broker.
  void MarkIsolated() { isolated_.store(true, std::memory_order_relaxed); }
  bool IsIsolated() const { return isolated_.load(std::memory_order_relaxed); }

  void SetPeerName(const ports::NodeName& name) { peer_name_ = name; }
  const ports::NodeName& peer_name() const { return peer_name_; }

  // The channel's peer process becomes a duplicate of `process`, and this
  // channel keeps `process`. The process held so far must not be the current
  // one (a failed check).
  void SetPeerProcess(base::Process process) LOCKS_EXCLUDED(link_lock_, peer_process_lock_);
  bool HasPeerProcess() const LOCKS_EXCLUDED(peer_process_lock_);
  base::Process DuplicatePeerProcess() const LOCKS_EXCLUDED(peer_process_lock_);

  void AddPeerCapabilities(uint64_t capabilities) { peer_capabilities_ |= capabilities; }
  uint64_t PeerCapabilities() const { return peer_capabilities_; }
  uint64_t OwnCapabilities() const { return own_capabilities_; }
  bool PeerHasCapability(uint64_t bits) const { return (peer_capabilities_ & bits) == bits; }
  bool HasOwnCapability(uint64_t bits) const { return (own_capabilities_ & bits) == bits; }

  // Never called here: no capability is ever advertised, so no upgrade is
  // ever proposed. Reports NOTREACHED.
  void ProposeUpgrade() LOCKS_EXCLUDED(link_lock_);

  bool HasProcessErrorHandler() const { return !process_error_handler_.is_null(); }
  // Runs the process error handler, which must be set, with "Received bad
  // user message: " and `error`.
  void ReportBadUserMessage(std::string_view error);

  // Makes a BrokerHost on `broker_pipe` (valid) for a duplicate of the peer's
  // process, with this channel's process error handler; the host owns
  // itself. On the IO thread.
  void ServeBrokerPipe(PlatformHandle broker_pipe) LOCKS_EXCLUDED(peer_process_lock_);

  // The senders: each builds its message of the table above and writes it;
  // after ShutDown the message is dropped unsent and nothing is reported.
  void SendAcceptInvitee(const ports::NodeName& inviter_name, const ports::NodeName& token);
  void SendAcceptInvitation(const ports::NodeName& token, const ports::NodeName& invitee_name);
  // An empty `client_process` sends the slot value 0.
  void SendAddBrokerClient(const ports::NodeName& client_name, base::Process client_process);
  // An empty pipe sends no handle.
  void SendBrokerClientAdded(const ports::NodeName& client_name, PlatformHandle broker_channel);
  void SendAcceptBrokerClient(const ports::NodeName& broker_name, PlatformHandle broker_channel,
                              uint64_t broker_capabilities);
  void SendEventMessage(std::unique_ptr<ChannelMessage> message);
  void SendRequestPortMerge(const ports::PortName& connector_port_name,
                            std::string_view connection_name);
  void SendRequestIntroduction(const ports::NodeName& name);
  void SendIntroduce(const ports::NodeName& name, PlatformHandle channel_handle,
                     uint64_t capabilities);
  // The embedded message's handle values travel as this process's values:
  // its handles are given up without being closed, for the broker to take
  // out of this process.
  void SendRelayEventMessage(const ports::NodeName& destination,
                             std::unique_ptr<ChannelMessage> message);
  // `message` must carry no handles.
  void SendBroadcastEvent(std::unique_ptr<ChannelMessage> message);
  void SendEventMessageFromRelay(const ports::NodeName& source,
                                 std::unique_ptr<ChannelMessage> message);
  void SendAcceptPeer(const ports::NodeName& sender_name, const ports::NodeName& token,
                      const ports::PortName& port_name);
  void SendBindBrokerHost(PlatformHandle broker_host_handle);

  // ChannelDelegate, on the IO thread. Public so that the reader can be
  // driven from memory.
  void OnMessageRead(const void* payload, uint64_t payload_size,
                     std::vector<PlatformHandle> handles) override;
  void OnChannelFailed(ChannelError error) override;

 protected:
  friend struct base::DestructOnSequenceTraits<NodeChannel>;
  friend bool base::DestructOnSequence<NodeChannel>(base::RefPtr<base::SequencedTaskRunner>,
                                                    const NodeChannel*);
  friend void base::internal::DeleteObjectOnSequence<NodeChannel>(const void*);
  ~NodeChannel() override;

 private:
  NodeChannel(NodeChannelDelegate* delegate,
              base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
              ProcessErrorCallback process_error_handler);

  // Dispatches one message whose payload is longer than the header; false
  // when it is malformed.
  bool DispatchMessage(uint32_t type, const char* payload, uint64_t size,
                       std::vector<PlatformHandle>* handles);
  void WriteChannelMessage(std::unique_ptr<ChannelMessage> message) LOCKS_EXCLUDED(link_lock_);

  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;
  base::GuardedPtr<NodeChannelDelegate> delegate_;
  ProcessErrorCallback process_error_handler_;

  base::Lock link_lock_;
  base::RefPtr<Channel> link_ GUARDED_BY(link_lock_);

  ports::NodeName peer_name_;
  uint64_t peer_capabilities_ = 0;
  // No capability is ever advertised, whatever the configuration holds.
  const uint64_t own_capabilities_ = 0;

  mutable base::Lock peer_process_lock_;
  base::Process peer_process_ GUARDED_BY(peer_process_lock_);

  std::atomic<bool> may_bind_broker_host_{false};
  std::atomic<bool> isolated_{false};
};

}  // namespace vyro::core

#endif  // VYRO_CORE_NODE_CHANNEL_H_
