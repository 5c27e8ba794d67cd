// UserMessageImpl: the body of every message the host writes to or reads
// from a message pipe. It lives inside a ports::UserMessageEvent, whose
// address is the VyroMessageHandle the host holds, and holds the message in
// one of three forms:
//   empty       nothing yet;
//   lazy        a host context with an optional serializer and destructor;
//               it can reach a peer in this process without ever being
//               serialized;
//   serialized  one ChannelMessage already in the shape in which it crosses
//               a channel.
//
// Serialized layout (the channel message's payload, little-endian; E is
// the serialized size of the event, n the number of attached handles):
//   0              8   node-channel header {u32 type 5, u32 0}
//   8              E   the serialized UserMessageEvent, written when the
//                      message leaves the process
//   8 + E          4   num_dispatchers = n
//   12 + E         4   header_size = 8 + 16 n + the sum of the states
//   16 + E         16n n x {i32 type, u32 num_bytes, u32 num_ports,
//                      u32 num_platform_handles}
//   16 + E + 16n       the attached dispatchers' states, back to back
//   8 + E + header_size  the user payload
// The ports the attached dispatchers need are the event's port list, and
// their platform handles the channel message's handles, both in header
// order.
//
// A message is used by one thread at a time: the host until it writes the
// message, then the ports layer and the node controller. Attaching,
// committing and destroying take the handle table's lock through Core.
#ifndef VYRO_CORE_USER_MESSAGE_IMPL_H_
#define VYRO_CORE_USER_MESSAGE_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vyro/core/channel_message.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/name.h"
#include "vyro/core/ports/user_message.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

// The largest number of attached dispatchers an arriving message may claim,
// and the largest number that can be extracted.
inline constexpr uint64_t kMaxAdoptedDispatchers = 0x100000;
inline constexpr uint64_t kMaxExtractedDispatchers = 65535;

class UserMessageImpl : public ports::UserMessage {
 public:
  // Tells a UserMessageImpl among the bodies of user messages.
  static const char kTypeMarker;

  UserMessageImpl(const UserMessageImpl&) = delete;
  UserMessageImpl& operator=(const UserMessageImpl&) = delete;
  // Drops the context through its destructor, or closes every handle the
  // message still carries (the attached states turned into handles and
  // closed, pending attachments cancelled and closed).
  ~UserMessageImpl() override;

  // An event with no ports carrying an empty message; bit 0 of `flags`
  // (kVyroCreateMessageFlagAllowLarge) turns the large-message report off.
  static std::unique_ptr<ports::UserMessageEvent> CreateNew(uint32_t flags);
  // An event with no ports carrying a committed serialized message of
  // `payload_size` bytes with `dispatchers` attached (whose transit the
  // caller ends): 0, or the build's failure (3 or 11).
  static VyroResult CreateSerialized(uint64_t payload_size, const DispatcherInTransit* dispatchers,
                                     uint64_t count,
                                     std::unique_ptr<ports::UserMessageEvent>* out);

  // The message body of an arriving event: `header` is the byte after the
  // serialized event and `size` the bytes from there to the end of the
  // payload. Null (the channel message destroyed) when the header is short
  // or inconsistent.
  static std::unique_ptr<UserMessageImpl> AdoptChannelMessage(
      ports::UserMessageEvent* event, std::unique_ptr<ChannelMessage> channel_message,
      void* header, uint64_t size);
  // The channel message of a committed message, with the event serialized
  // into its place, for sending; null for a message that is not committed.
  // The event is destroyed either way.
  static std::unique_ptr<ChannelMessage> TakeChannelMessage(
      std::unique_ptr<ports::UserMessageEvent> event);

  // The body of `event`, or null when it carries none of this kind.
  static UserMessageImpl* From(ports::UserMessageEvent* event);
  // The body behind a host's message handle (never 0).
  static UserMessageImpl* FromHandle(VyroMessageHandle message);
  static ports::UserMessageEvent* EventFromHandle(VyroMessageHandle message) {
    return reinterpret_cast<ports::UserMessageEvent*>(static_cast<uintptr_t>(message));
  }
  static VyroMessageHandle HandleOf(ports::UserMessageEvent* event) {
    return reinterpret_cast<uintptr_t>(event);
  }

  // The host's operations (Core checks their arguments).
  // 0; 9 on a lazy message; the handle table's 3 or 16 when a handle cannot
  // be attached (nothing attached); 10 when the first build fails; 8 when
  // the payload would outgrow the largest channel message.
  VyroResult AppendData(uint32_t additional_payload_size, const VyroHandle* handles,
                        uint32_t num_handles);
  // Makes the payload size final, serializing the pending attachments: 0; 9
  // on a lazy message or one without payload; 10 when an attachment cannot
  // be serialized (the message stays uncommitted and the attachments go
  // back to the host's table).
  VyroResult CommitSize();
  // 0; 9 with a context, an existing payload or a size above 0xFFFFFFF7; 10
  // when the build fails.
  VyroResult ReserveCapacity(uint32_t payload_size);
  // Bytes from the user payload to the end of the payload's capacity.
  uint64_t UserPayloadCapacity() const;
  // Turns the attached states into handles of this process, written to
  // `handles` (0 where a state was refused and `require_all` is false).
  // 0; 9 on a lazy message or one without payload; 5 after an earlier
  // extraction; 10 for bad sizes or ranges, a refused state with
  // `require_all`, or a full handle table, after which everything made or
  // taken is closed.
  VyroResult ExtractAttachedHandles(bool require_all, VyroHandle* handles);
  uint32_t AttachedHandleCount() const;
  // VyroSerializeMessage: 0; 9 when already serialized; 5 without a
  // serializer.
  VyroResult SerializeContext();

  // ports::UserMessage:
  bool NotifyWillBeRoutedExternally() override;
  size_t SerializedPayloadSize() const override;

  // The three context fields (VyroSetMessageContext, VyroGetMessageContext).
  bool HasContext() const { return context_ != 0; }
  uint64_t context() const { return context_; }
  void SetContext(uint64_t context, VyroMessageContextSerializer serializer,
                  VyroMessageContextDestructor destructor) {
    context_ = context;
    context_serializer_ = serializer;
    context_destructor_ = destructor;
  }

  bool IsSerialized() const { return channel_message_ != nullptr; }
  bool IsCommitted() const { return committed_; }
  void* user_payload() const { return user_payload_; }
  uint64_t user_payload_size() const { return user_payload_size_; }

  // The node an arrived message came from; zero for local messages.
  const ports::NodeName& source_node() const { return source_node_; }
  void set_source_node(const ports::NodeName& node) { source_node_ = node; }

  // The number of live messages in the process.
  static uint64_t LiveCountForTesting();
  // The dispatchers pending until commit.
  size_t PendingAttachmentCountForTesting() const { return pending_attachments_.size(); }
  // The serialized message, for layout checks.
  const ChannelMessage* channel_message_for_testing() const { return channel_message_.get(); }
  const void* header_for_testing() const { return header_; }
  uint64_t header_size_for_testing() const { return header_size_; }

 private:
  explicit UserMessageImpl(ports::UserMessageEvent* event);
  // A new empty body made in `event`'s own room and attached to it.
  static UserMessageImpl* AttachNew(ports::UserMessageEvent* event);

  // Builds the serialized form of `event` with `count` more dispatchers
  // attached, or extends the one in `*message` (taken out and given back as
  // it was on failure): 0, 3 (a dispatcher refused) or 11 (a header of
  // 4 GiB or more).
  static VyroResult BuildSerializedEventMessage(
      ports::UserMessageEvent* event, uint64_t payload_size, uint64_t payload_buffer_size,
      const DispatcherInTransit* dispatchers, uint64_t count,
      std::unique_ptr<ChannelMessage>* message, void** header, uint64_t* header_size,
      void** user_payload);

  // Records where the header and payload lie in the channel message.
  void Rebase(uint64_t header_offset, uint64_t user_payload_offset);

  ports::UserMessageEvent* const event_;
  uint64_t context_ = 0;
  VyroMessageContextSerializer context_serializer_ = nullptr;
  VyroMessageContextDestructor context_destructor_ = nullptr;
  std::unique_ptr<ChannelMessage> channel_message_;
  bool unlimited_size_ = false;
  bool handles_not_extracted_ = false;
  bool committed_ = false;
  void* header_ = nullptr;
  uint64_t header_size_ = 0;
  void* user_payload_ = nullptr;
  uint64_t user_payload_size_ = 0;
  std::vector<DispatcherInTransit> pending_attachments_;
  ports::NodeName source_node_;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_USER_MESSAGE_IMPL_H_
