/*
 * Builds and parses the messages that two nodes exchange over a Channel, and controls how long
 * that Channel is used. Going out, a sender lays its fields into a message from NewNodeMessage, or
 * takes one already built, and passes it to WriteChannelMessage, which writes it under link_lock_
 * or drops it once ShutDown has taken link_. Coming in, OnMessageRead screens length and type,
 * then DispatchMessage checks sizes and handle counts before it calls the delegate. A malformed
 * message and a failed link both end in the delegate's OnChannelError. The peer process has its
 * own lock and must be set before that peer may relay events.
 */
#include "vyro/core/node_channel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "vyro/core/broker_host.h"
#include "vyro/core/channel_win.h"
#include "vyro/core/request_context.h"

namespace vyro::core {

namespace {

using ports::NodeName;
using ports::PortName;

constexpr char kMalformedNodeMessage[] = "NodeChannel received a malformed message";
constexpr char kMalformedChannelData[] = "Channel received a malformed message";

// Payload sizes of the fixed messages, their 8-byte header included.
constexpr uint64_t kAcceptInviteeSize = 48;
constexpr uint64_t kAcceptInvitationSize = 48;
constexpr uint64_t kAddBrokerClientSize = 24;
constexpr uint64_t kBrokerClientAddedSize = 24;
constexpr uint64_t kAcceptBrokerClientSize = 40;
constexpr uint64_t kRequestPortMergeSize = 24;  // without the connection name
constexpr uint64_t kRequestIntroductionSize = 32;
constexpr uint64_t kIntroduceSize = 32;
constexpr uint64_t kRelayEventMessageSize = 24;      // without the embedded message
constexpr uint64_t kEventMessageFromRelaySize = 24;  // without the relayed payload
constexpr uint64_t kAcceptPeerSize = 56;
constexpr uint64_t kBindBrokerHostSize = 16;

// What a reader demands at least: the fields it cannot do without.
constexpr uint64_t kAcceptInviteeMinSize = 40;
// The header and one name, 8 + 16. Capability words that follow the name may be missing;
// PaddedRecord then makes them read 0.
constexpr uint64_t kNameMessageMinSize = 24;

// Has to name the last enumerator. OnMessageRead drops anything above it without an error, so a
// new type added without moving this bound would never reach DispatchMessage.
constexpr uint64_t kHighestMessageType = static_cast<uint32_t>(NodeChannelMessageType::kBindBrokerHost);

// memcpy works at any alignment of the payload. It copies the machine's byte order, which on
// Windows is the little-endian order of the wire format.
void WriteU64At(void* base, size_t offset, uint64_t value) {
  std::memcpy(static_cast<char*>(base) + offset, &value, sizeof(value));
}

// Does no bounds check: the caller must know that offset + 8 bytes exist, either from a size check
// or because it reads a PaddedRecord.
uint64_t ReadU64At(const void* base, size_t offset) {
  uint64_t value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(value));
  return value;
}

// v1 goes first, then v2, and ReadNameAt must keep the same order. A name at offset 24 fills bytes
// 24 to 39, so the next field starts at 40.
template <typename Name>
void WriteNameAt(void* base, size_t offset, const Name& name) {
  WriteU64At(base, offset, name.v1);
  WriteU64At(base, offset + 8, name.v2);
}

// The caller spells out the type, as in ReadNameAt<PortName>, because nothing in the arguments
// tells a node name from a port name.
template <typename Name>
Name ReadNameAt(const void* base, size_t offset) {
  return Name(ReadU64At(base, offset), ReadU64At(base, offset + 8));
}

// A node-channel message of `payload_size` bytes with `num_handles` slots,
// its data zeroed and its header written; *data is the payload.
std::unique_ptr<ChannelMessage> NewNodeMessage(NodeChannelMessageType type, uint64_t payload_size,
                                               uint64_t num_handles, char** data) {
  std::unique_ptr<ChannelMessage> message =
      ChannelMessage::CreateWithCapacity(payload_size, payload_size, num_handles);
  if (!message) return nullptr;
  *data = static_cast<char*>(message->WritablePayload());
  // Clearing the whole payload gives the fields no sender writes their value: the second header
  // word, the last 8 bytes of kRequestIntroduction and the body of kBindBrokerHost all go out as
  // 0.
  std::memset(*data, 0, payload_size);
  WriteU32At(*data, 0, static_cast<uint32_t>(type));
  return message;
}

// The first min(size - 8, N) data bytes of a payload over a zeroed record of
// N bytes, so that fields a shorter message lacks read 0. The record's
// offsets are those of the payload.
template <size_t N>
struct PaddedRecord {
  // `size` must be at least 8, or the subtraction below wraps; callers check a minimum first. With
  // N = 40, a 40-byte kAcceptInvitee has 32 bytes available: both names land at 8 and 24, and the
  // capabilities at 40 read 0. A 60-byte payload has 52 available and is cut to 40, so extra
  // trailing bytes are ignored.
  PaddedRecord(const char* payload, uint64_t size) {
    std::memset(bytes, 0, sizeof(bytes));
    const uint64_t available = size - kNodeChannelMessageHeaderSize;
    std::memcpy(bytes + kNodeChannelMessageHeaderSize, payload + kNodeChannelMessageHeaderSize,
                std::min<uint64_t>(available, N));
  }
  char bytes[kNodeChannelMessageHeaderSize + N];
};

// Moves the handle in with push_back, since a vector built from an initializer list would copy its
// elements.
std::vector<PlatformHandle> OneHandle(PlatformHandle handle) {
  std::vector<PlatformHandle> handles;
  handles.push_back(std::move(handle));
  return handles;
}

}  // namespace

base::RefPtr<NodeChannel> NodeChannel::Create(
    NodeChannelDelegate* delegate, ConnectionParams connection_params, HandlePolicy handle_policy,
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
    ProcessErrorCallback process_error_handler) {
  // The channel must exist before its link, which takes it as its ChannelDelegate. The task runner
  // is copied here because the link is given the original. The caller still has to call Start.
  base::RefPtr<NodeChannel> channel(
      new NodeChannel(delegate, io_task_runner, std::move(process_error_handler)));
  base::RefPtr<Channel> link = ChannelWin::Create(channel.get(), std::move(connection_params),
                                                  handle_policy, std::move(io_task_runner));
  {
    base::AutoLock hold(channel->link_lock_);
    channel->link_ = std::move(link);
  }
  return channel;
}

NodeChannel::NodeChannel(NodeChannelDelegate* delegate,
                         base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
                         ProcessErrorCallback process_error_handler)
    : io_task_runner_(std::move(io_task_runner)),
      delegate_(delegate),
      process_error_handler_(std::move(process_error_handler)) {}

NodeChannel::~NodeChannel() {
  base::RefPtr<Channel> link;
  {
    // The link is shut down under the lock, but its reference is dropped only after the lock is
    // released, so nothing that the Channel's destruction runs finds link_lock_ held. This happens
    // before the error handler and delegate_ are cleared.
    base::AutoLock hold(link_lock_);
    if (link_) link_->ShutDown();
    link = std::move(link_);
  }
  link = nullptr;
  {
    base::AutoLock hold(peer_process_lock_);
    peer_process_ = base::Process();
  }
  process_error_handler_ = ProcessErrorCallback();
  delegate_ = nullptr;
}

std::unique_ptr<ChannelMessage> NodeChannel::NewEventMessage(uint64_t capacity,
                                                             uint64_t event_size, void** data,
                                                             uint64_t num_handles) {
  // The capacity is raised to hold at least the payload. An event of 100 bytes makes a payload of
  // 108: a requested capacity of 64 becomes 108, while 256 stays and leaves 148 bytes to grow
  // into.
  const uint64_t payload_size = event_size + kNodeChannelMessageHeaderSize;
  std::unique_ptr<ChannelMessage> message = ChannelMessage::CreateWithCapacity(
      std::max(capacity, payload_size), payload_size, num_handles);
  if (!message) return nullptr;
  char* payload = static_cast<char*>(message->WritablePayload());
  // Only the 8 header bytes are written here, unlike in NewNodeMessage, which clears the payload.
  // The caller has to fill all of the event bytes behind *data.
  WriteU32At(payload, 0, static_cast<uint32_t>(NodeChannelMessageType::kEventMessage));
  WriteU32At(payload, 4, 0);
  *data = payload + kNodeChannelMessageHeaderSize;
  return message;
}

bool NodeChannel::EventDataOf(const ChannelMessage& message, const void** data, uint64_t* size) {
  // A payload of exactly 8 bytes passes and gives size 0. The type word is not looked at, so the
  // caller must already know this is a kEventMessage. *data points into the message and must not
  // outlive it.
  if (message.PayloadLength() < kNodeChannelMessageHeaderSize) return false;
  *data = static_cast<const char*>(message.PayloadBytes()) + kNodeChannelMessageHeaderSize;
  *size = message.PayloadLength() - kNodeChannelMessageHeaderSize;
  return true;
}

void NodeChannel::Start() {
  base::AutoLock hold(link_lock_);
  if (link_) link_->Start();
}

void NodeChannel::ShutDown() {
  // Declared outside the locked block so that the last reference to the link can go away after
  // link_lock_ is released. Taking link_ out also makes a second call do nothing and turns later
  // writes into silent drops.
  base::RefPtr<Channel> link;
  {
    base::AutoLock hold(link_lock_);
    if (link_) link_->ShutDown();
    link = std::move(link_);
  }
}

// Has an effect only before ShutDown, which empties link_.
void NodeChannel::KeepPipeOpenAtShutDown() {
  base::AutoLock hold(link_lock_);
  if (link_) link_->KeepPipeOpen();
}

void NodeChannel::SetPeerProcess(base::Process process) {
  {
    // The link gets its duplicate before `process` is moved away below. The two locks are taken
    // one after the other and never nested here, so no lock order arises between them.
    base::AutoLock hold(link_lock_);
    if (link_) link_->SetPeerProcess(process.Duplicate());
  }
  base::AutoLock hold(peer_process_lock_);
  CHECK(!peer_process_.is_current());
  peer_process_ = std::move(process);
}

bool NodeChannel::HasPeerProcess() const {
  base::AutoLock hold(peer_process_lock_);
  return peer_process_.IsValid();
}

// Callers get a handle of their own, so a SetPeerProcess on another thread cannot close it while
// they use it. They test the result with IsValid, as the relay case in DispatchMessage does.
base::Process NodeChannel::DuplicatePeerProcess() const {
  base::AutoLock hold(peer_process_lock_);
  return peer_process_.Duplicate();
}

void NodeChannel::ProposeUpgrade() {
  base::AutoLock hold(link_lock_);
  base::TriggerNotReached();
}

// Only reports the error: the link stays up and the delegate is not told.
void NodeChannel::ReportBadUserMessage(std::string_view error) {
  CHECK(!process_error_handler_.is_null());
  std::string text = "Received bad user message: ";
  text.append(error);
  process_error_handler_.Run(text);
}

void NodeChannel::ServeBrokerPipe(PlatformHandle broker_pipe) {
  ConnectionParams params{PlatformChannelEndpoint(std::move(broker_pipe))};
  // The host owns itself from here on.
  new BrokerHost(DuplicatePeerProcess(), std::move(params), process_error_handler_);
}

// A null message is ignored, so a sender may pass on a failed allocation. The lock is held from
// the test of link_ through Write, so ShutDown on another thread cannot take the link between the
// two.
void NodeChannel::WriteChannelMessage(std::unique_ptr<ChannelMessage> message) {
  if (!message) return;
  base::AutoLock hold(link_lock_);
  if (link_) link_->Write(std::move(message));
}

void NodeChannel::SendAcceptInvitee(const NodeName& inviter_name, const NodeName& token) {
  char* data = nullptr;
  std::unique_ptr<ChannelMessage> message =
      NewNodeMessage(NodeChannelMessageType::kAcceptInvitee, kAcceptInviteeSize, 0, &data);
  WriteNameAt(data, 8, inviter_name);
  WriteNameAt(data, 24, token);
  WriteU64At(data, 40, own_capabilities_);
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendAcceptInvitation(const NodeName& token, const NodeName& invitee_name) {
  char* data = nullptr;
  std::unique_ptr<ChannelMessage> message =
      NewNodeMessage(NodeChannelMessageType::kAcceptInvitation, kAcceptInvitationSize, 0, &data);
  WriteNameAt(data, 8, token);
  WriteNameAt(data, 24, invitee_name);
  WriteU64At(data, 40, own_capabilities_);
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendAddBrokerClient(const NodeName& client_name, base::Process client_process) {
  char* data = nullptr;
  // Always one slot, even when there is no process to give, because the reader refuses this type
  // unless exactly one handle arrives.
  std::unique_ptr<ChannelMessage> message =
      NewNodeMessage(NodeChannelMessageType::kAddBrokerClient, kAddBrokerClientSize, 1, &data);
  WriteNameAt(data, 8, client_name);
  // The current process has no real handle to give: its slot carries 0.
  PlatformHandle process_handle;
  if (client_process.IsValid() && !client_process.is_current()) {
    process_handle = PlatformHandle(base::win::ScopedHandle(client_process.Release()));
  }
  message->AttachHandles(OneHandle(std::move(process_handle)));
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendBrokerClientAdded(const NodeName& client_name,
                                        PlatformHandle broker_channel) {
  char* data = nullptr;
  // Handle slots are reserved when the message is created, so the count is settled first and the
  // attach below fills exactly that many.
  const uint64_t num_handles = broker_channel.is_valid() ? 1 : 0;
  std::unique_ptr<ChannelMessage> message = NewNodeMessage(
      NodeChannelMessageType::kBrokerClientAdded, kBrokerClientAddedSize, num_handles, &data);
  WriteNameAt(data, 8, client_name);
  if (num_handles > 0) message->AttachHandles(OneHandle(std::move(broker_channel)));
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendAcceptBrokerClient(const NodeName& broker_name,
                                         PlatformHandle broker_channel,
                                         uint64_t broker_capabilities) {
  char* data = nullptr;
  const uint64_t num_handles = broker_channel.is_valid() ? 1 : 0;
  std::unique_ptr<ChannelMessage> message = NewNodeMessage(
      NodeChannelMessageType::kAcceptBrokerClient, kAcceptBrokerClientSize, num_handles, &data);
  WriteNameAt(data, 8, broker_name);
  // The two words differ in use at the other end: the one at 24 is added to that channel's peer
  // capabilities, the one at 32 is passed on to its delegate.
  WriteU64At(data, 24, own_capabilities_);
  WriteU64At(data, 32, broker_capabilities);
  if (num_handles > 0) message->AttachHandles(OneHandle(std::move(broker_channel)));
  WriteChannelMessage(std::move(message));
}

// The message is written as it stands, so it must already carry the kEventMessage header that
// NewEventMessage puts in.
void NodeChannel::SendEventMessage(std::unique_ptr<ChannelMessage> message) {
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendRequestPortMerge(const PortName& connector_port_name,
                                       std::string_view connection_name) {
  char* data = nullptr;
  std::unique_ptr<ChannelMessage> message =
      NewNodeMessage(NodeChannelMessageType::kRequestPortMerge,
                     kRequestPortMergeSize + connection_name.size(), 0, &data);
  // The size depends on the caller's name, so creation may fail; the request is then dropped
  // without a report.
  if (!message) return;
  WriteNameAt(data, 8, connector_port_name);
  if (!connection_name.empty()) {
    std::memcpy(data + kRequestPortMergeSize, connection_name.data(), connection_name.size());
  }
  WriteChannelMessage(std::move(message));
}

// Sends 32 bytes although the name ends at 24; the reader is content with 24 and uses nothing
// after the name.
void NodeChannel::SendRequestIntroduction(const NodeName& name) {
  char* data = nullptr;
  std::unique_ptr<ChannelMessage> message = NewNodeMessage(
      NodeChannelMessageType::kRequestIntroduction, kRequestIntroductionSize, 0, &data);
  WriteNameAt(data, 8, name);
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendIntroduce(const NodeName& name, PlatformHandle channel_handle,
                                uint64_t capabilities) {
  char* data = nullptr;
  const uint64_t num_handles = channel_handle.is_valid() ? 1 : 0;
  std::unique_ptr<ChannelMessage> message =
      NewNodeMessage(NodeChannelMessageType::kIntroduce, kIntroduceSize, num_handles, &data);
  WriteNameAt(data, 8, name);
  WriteU64At(data, 24, capabilities);
  if (num_handles > 0) message->AttachHandles(OneHandle(std::move(channel_handle)));
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendRelayEventMessage(const NodeName& destination,
                                        std::unique_ptr<ChannelMessage> message) {
  char* data = nullptr;
  std::unique_ptr<ChannelMessage> relay =
      NewNodeMessage(NodeChannelMessageType::kRelayEventMessage,
                     kRelayEventMessageSize + message->TotalSize(), 0, &data);
  if (!relay) return;
  WriteNameAt(data, 8, destination);
  // Copies the whole frame, header and handle table included, because the receiver runs
  // ChannelMessage::Parse on it. The copy is made while the handles are still attached, before the
  // loop below gives them up.
  std::memcpy(data + kRelayEventMessageSize, message->Data(), message->TotalSize());
  // The broker takes these out of this process by their values in the table.
  for (PlatformHandleInTransit& handle : message->DetachHandles()) {
    handle.ExtractLocalHandle().Forget();
  }
  message.reset();
  WriteChannelMessage(std::move(relay));
}

void NodeChannel::SendBroadcastEvent(std::unique_ptr<ChannelMessage> message) {
  // The receiver parses the embedded frame with kHandlesRefused, so a broadcast has no way to
  // carry handles.
  CHECK(message->AttachedHandleCount() == 0);
  char* data = nullptr;
  std::unique_ptr<ChannelMessage> broadcast =
      NewNodeMessage(NodeChannelMessageType::kBroadcastEvent,
                     kNodeChannelMessageHeaderSize + message->TotalSize(), 0, &data);
  if (!broadcast) return;
  std::memcpy(data + kNodeChannelMessageHeaderSize, message->Data(), message->TotalSize());
  message.reset();
  WriteChannelMessage(std::move(broadcast));
}

void NodeChannel::SendEventMessageFromRelay(const NodeName& source,
                                            std::unique_ptr<ChannelMessage> message) {
  char* data = nullptr;
  // Only the inner payload travels, not the whole frame as in SendRelayEventMessage: a payload of
  // 100 bytes makes a message of 124. The reader builds a fresh message from it.
  const uint64_t payload_length = message->PayloadLength();
  std::unique_ptr<ChannelMessage> relayed = NewNodeMessage(
      NodeChannelMessageType::kEventMessageFromRelay, kEventMessageFromRelaySize + payload_length,
      message->HandleCount(), &data);
  if (!relayed) return;
  WriteNameAt(data, 8, source);
  if (payload_length > 0) {
    std::memcpy(data + kEventMessageFromRelaySize, message->PayloadBytes(), payload_length);
  }
  // Here the handles move to the outer message and travel with it. DetachHandles already yields
  // them in their in-transit form, so they go over without being unwrapped.
  relayed->AttachTransitHandles(message->DetachHandles());
  message.reset();
  WriteChannelMessage(std::move(relayed));
}

void NodeChannel::SendAcceptPeer(const NodeName& sender_name, const NodeName& token,
                                 const PortName& port_name) {
  char* data = nullptr;
  std::unique_ptr<ChannelMessage> message =
      NewNodeMessage(NodeChannelMessageType::kAcceptPeer, kAcceptPeerSize, 0, &data);
  // The wire order is token, then sender, the reverse of the parameters; the reader and
  // HandleAcceptPeer follow the wire order.
  WriteNameAt(data, 8, token);
  WriteNameAt(data, 24, sender_name);
  WriteNameAt(data, 40, port_name);
  WriteChannelMessage(std::move(message));
}

void NodeChannel::SendBindBrokerHost(PlatformHandle broker_host_handle) {
  char* data = nullptr;
  std::unique_ptr<ChannelMessage> message =
      NewNodeMessage(NodeChannelMessageType::kBindBrokerHost, kBindBrokerHostSize, 1, &data);
  message->AttachHandles(OneHandle(std::move(broker_host_handle)));
  WriteChannelMessage(std::move(message));
}

void NodeChannel::OnMessageRead(const void* payload, uint64_t payload_size,
                                std::vector<PlatformHandle> handles) {
  // A handler may drop this peer, and with it the last reference the node
  // controller holds: the dispatch keeps the channel alive to its end.
  base::RefPtr<NodeChannel> keep_alive(this);
  RequestContext request_context(RequestContextSource::kSystem);
  // Declared after the context: what no handler took is closed before the
  // context runs its finalizers.
  std::vector<PlatformHandle> received = std::move(handles);

  // Guarantees at least one byte after the header. The kEventMessage, kBroadcastEvent and
  // kBindBrokerHost cases check no minimum size of their own, and the broadcast case subtracts 8
  // from the size on the strength of this test.
  if (payload_size <= kNodeChannelMessageHeaderSize) {
    delegate_->OnChannelError(peer_name_, this);
    return;
  }
  const char* bytes = static_cast<const char*>(payload);
  const uint32_t type = ReadU32At(bytes, 0);
  if (type > kHighestMessageType) return;  // a later version's message; handles closed
  // Handlers move what they want out of `received`; the rest is closed when it goes out of scope.
  if (DispatchMessage(type, bytes, payload_size, &received)) return;

  if (!process_error_handler_.is_null()) process_error_handler_.Run(kMalformedNodeMessage);
  // Unlike OnChannelFailed, this path does not shut the link down itself but leaves that to the
  // delegate.
  delegate_->OnChannelError(peer_name_, this);
}

// Each `return false` comes before any delegate call and before any change to the peer
// capabilities, so a refused message leaves no partial effect. A new case should keep this order:
// check, then act.
bool NodeChannel::DispatchMessage(uint32_t type, const char* payload, uint64_t size,
                                  std::vector<PlatformHandle>* handles) {
  // Taken up front, because some cases move the whole vector away.
  const size_t num_handles = handles->size();
  switch (static_cast<NodeChannelMessageType>(type)) {
    case NodeChannelMessageType::kAcceptInvitee:
    case NodeChannelMessageType::kAcceptInvitation: {
      // Both types have the same layout, two names and a capability word, and differ only in what
      // the names mean. 40 bytes cover the names (8 + 16 + 16); the word at 40 is optional.
      if (size < kAcceptInviteeMinSize || num_handles != 0) return false;
      const PaddedRecord<40> record(payload, size);
      // Bits are only ever added, and before the delegate runs, so its handler already sees the
      // peer's new capabilities.
      peer_capabilities_ |= ReadU64At(record.bytes, 40);
      if (type == static_cast<uint32_t>(NodeChannelMessageType::kAcceptInvitee)) {
        delegate_->HandleAcceptInvitee(peer_name_, ReadNameAt<NodeName>(record.bytes, 8),
                                       ReadNameAt<NodeName>(record.bytes, 24));
      } else {
        delegate_->HandleAcceptInvitation(peer_name_, ReadNameAt<NodeName>(record.bytes, 8),
                                          ReadNameAt<NodeName>(record.bytes, 24));
      }
      return true;
    }

    case NodeChannelMessageType::kAddBrokerClient: {
      // Exactly one handle slot must arrive, but the handle in it may be empty; the delegate then
      // gets an empty process.
      if (size < kNameMessageMinSize || num_handles != 1) return false;
      // A channel never hands out the pseudo-handle values, so the handle is
      // either empty (the sender had no process to give) or a real one.
      base::win::ScopedHandle process_handle = (*handles)[0].TakeHandle();
      base::Process client_process;
      if (process_handle.is_valid()) client_process = base::Process(process_handle.Take());
      delegate_->HandleAddBrokerClient(peer_name_, ReadNameAt<NodeName>(payload, 8),
                                       std::move(client_process));
      return true;
    }

    case NodeChannelMessageType::kBrokerClientAdded:
      if (size < kNameMessageMinSize || num_handles != 1) return false;
      delegate_->HandleBrokerClientAdded(peer_name_, ReadNameAt<NodeName>(payload, 8),
                                         std::move((*handles)[0]));
      return true;

    case NodeChannelMessageType::kAcceptBrokerClient: {
      if (size < kNameMessageMinSize || num_handles > 1) return false;
      // With a 24-byte payload both capability words read 0: the peer gains no bits and the
      // delegate gets 0 for the broker's.
      const PaddedRecord<32> record(payload, size);
      PlatformHandle broker_channel;
      if (num_handles == 1) broker_channel = std::move((*handles)[0]);
      peer_capabilities_ |= ReadU64At(record.bytes, 24);
      delegate_->HandleAcceptBrokerClient(peer_name_, ReadNameAt<NodeName>(record.bytes, 8),
                                          std::move(broker_channel),
                                          ReadU64At(record.bytes, 32));
      return true;
    }

    case NodeChannelMessageType::kEventMessage: {
      // Keeps the full payload, header included, so the message has the layout NewEventMessage
      // produces and EventDataOf can find the event in it.
      std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(size, num_handles);
      if (!message) return false;
      std::memcpy(message->WritablePayload(), payload, size);
      message->AttachHandles(std::move(*handles));
      delegate_->HandleEventMessage(peer_name_, std::move(message));
      return true;
    }

    case NodeChannelMessageType::kRequestPortMerge: {
      // The name needs at least one byte, hence `<=`: 24 bytes are refused, and 29 give a name of
      // 5. The length comes from the payload size, not from a terminator.
      if (size <= kRequestPortMergeSize || num_handles != 0) return false;
      const std::string connection_name(payload + kRequestPortMergeSize,
                                        size - kRequestPortMergeSize);
      delegate_->HandleRequestPortMerge(peer_name_, ReadNameAt<PortName>(payload, 8),
                                        connection_name);
      return true;
    }

    case NodeChannelMessageType::kRequestIntroduction: {
      if (size < kNameMessageMinSize || num_handles != 0) return false;
      const PaddedRecord<24> record(payload, size);
      delegate_->HandleRequestIntroduction(peer_name_, ReadNameAt<NodeName>(record.bytes, 8));
      return true;
    }

    case NodeChannelMessageType::kIntroduce: {
      if (size < kNameMessageMinSize || num_handles > 1) return false;
      const PaddedRecord<24> record(payload, size);
      PlatformHandle channel_handle;
      if (num_handles == 1) channel_handle = std::move((*handles)[0]);
      delegate_->HandleIntroduce(peer_name_, ReadNameAt<NodeName>(record.bytes, 8),
                                 std::move(channel_handle), ReadU64At(record.bytes, 24));
      return true;
    }

    case NodeChannelMessageType::kRelayEventMessage: {
      // The embedded handles are taken out of the sender's process, so only a
      // sender whose process we hold may relay. The duplicate keeps the
      // process handle alive through the parse and the handler.
      const base::Process from_process = DuplicatePeerProcess();
      if (!from_process.IsValid()) return false;
      // The embedded message's handles are values in its own table, so a handle on the outer
      // message makes it malformed.
      if (size <= kRelayEventMessageSize || num_handles != 0) return false;
      std::unique_ptr<ChannelMessage> message = ChannelMessage::Parse(
          payload + kRelayEventMessageSize, size - kRelayEventMessageSize,
          HandlePolicy::kHandlesAllowed, from_process.Handle());
      if (!message) return false;
      delegate_->HandleRelayEventMessage(peer_name_, from_process.Handle(),
                                         ReadNameAt<NodeName>(payload, 8), std::move(message));
      return true;
    }

    case NodeChannelMessageType::kBroadcastEvent: {
      if (num_handles != 0) return false;
      // Parse needs no process handle here, since with handles refused there is nothing to take
      // out of the sender.
      std::unique_ptr<ChannelMessage> message =
          ChannelMessage::Parse(payload + kNodeChannelMessageHeaderSize,
                                size - kNodeChannelMessageHeaderSize,
                                HandlePolicy::kHandlesRefused, nullptr);
      if (!message) return false;
      delegate_->HandleBroadcast(peer_name_, std::move(message));
      return true;
    }

    case NodeChannelMessageType::kEventMessageFromRelay: {
      if (size < kEventMessageFromRelaySize) return false;
      // Exactly 24 bytes are valid and relay an empty payload. The source name is stripped off, so
      // the delegate's message holds just the original payload and the handles that came along.
      const uint64_t relayed_size = size - kEventMessageFromRelaySize;
      std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(relayed_size, num_handles);
      if (!message) return false;
      message->AttachHandles(std::move(*handles));
      if (relayed_size > 0) {
        std::memcpy(message->WritablePayload(), payload + kEventMessageFromRelaySize,
                    relayed_size);
      }
      delegate_->HandleEventMessageFromRelay(peer_name_, ReadNameAt<NodeName>(payload, 8),
                                             std::move(message));
      return true;
    }

    case NodeChannelMessageType::kAcceptPeer:
      // The full 56 bytes are required: all three names are needed and no field is optional.
      if (size < kAcceptPeerSize || num_handles != 0) return false;
      delegate_->HandleAcceptPeer(peer_name_, ReadNameAt<NodeName>(payload, 8),
                                  ReadNameAt<NodeName>(payload, 24),
                                  ReadNameAt<PortName>(payload, 40));
      return true;

    case NodeChannelMessageType::kBindBrokerHost:
      // One valid pipe, once, on a channel that expects it.
      if (num_handles != 1 || !(*handles)[0].is_valid()) return false;
      // exchange tests and clears the mark in one atomic step, so one mark admits one pipe. It
      // comes after the handle check, so a message without a valid pipe does not use the mark up.
      if (!may_bind_broker_host_.exchange(false, std::memory_order_relaxed)) return false;
      ServeBrokerPipe(std::move((*handles)[0]));
      return true;
  }
  // Types 0 to 13 all return from their own case, and OnMessageRead lets no higher one through.
  return true;
}

void NodeChannel::OnChannelFailed(ChannelError error) {
  base::RefPtr<NodeChannel> keep_alive(this);
  RequestContext request_context(RequestContextSource::kSystem);
  // Comes first, so anything the error handler or the delegate still sends on this channel is
  // dropped instead of reaching the failed link.
  ShutDown();
  // Only malformed data is reported to the process error handler; any other error goes to the
  // delegate alone.
  if (error == kChannelMalformedData && !process_error_handler_.is_null()) {
    process_error_handler_.Run(kMalformedChannelData);
  }
  // A copy, because the delegate takes the name by reference and the name it sees should stay the
  // same even if peer_name_ is set during the call.
  const NodeName peer_name = peer_name_;
  delegate_->OnChannelError(peer_name, this);
}

}  // namespace vyro::core
