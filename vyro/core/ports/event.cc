/*
 * Turns port events into flat wire bytes and back. Serialize writes the common 48-byte header and
 * then calls the virtual SerializeData for the payload; Deserialize checks length and type, reads
 * the header and builds the matching class from what follows. The two directions agree only
 * through fixed byte offsets, so a layout change must be made in both, along with
 * GetSerializedDataSize and the minimum length tested for that type. A user message's body is not
 * written here: the event owns it, on the heap or inside its own storage, and the deleter set on
 * attaching decides how it is destroyed.
 */
#include "vyro/core/ports/event.h"

#include <cstring>
#include <utility>

#include "base/check.h"

namespace vyro::core::ports {

namespace {

// Little-endian readers and writers over byte buffers (the target is
// little-endian; the copies keep unaligned access defined).
void WriteU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
void WriteU64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, 8); }
// A name takes 16 bytes, v1 first and v2 at offset 8; ReadName relies on the same order.
void WriteName(uint8_t* at, const Name& name) {
  WriteU64(at, name.v1);
  WriteU64(at + 8, name.v2);
}
uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
uint64_t ReadU64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}
// T is NodeName or PortName, so the caller states which kind of name the 16 bytes hold and the two
// types stay distinct.
template <typename T>
T ReadName(const uint8_t* at) {
  return T(ReadU64(at), ReadU64(at + 8));
}

// Must equal sizeof(PortDescriptor), which the header asserts to be 96, although the fields are
// written one by one at explicit offsets.
constexpr size_t kDescriptorSize = 96;
// The sequence number (8 bytes), the port count (4) and a zero word (4).
constexpr size_t kUserMessageFixedSize = 16;
// Each port costs 96 + 16 = 112 bytes, but its two parts are not adjacent: all descriptors come
// first, then all names.
constexpr size_t kPortEntrySize = kDescriptorSize + sizeof(PortName);

// Four names fill bytes 0 to 63, three sequence numbers 64 to 87, the flag is byte 88 and the
// padding ends at 95. ReadDescriptor mirrors these offsets.
void WriteDescriptor(uint8_t* at, const PortDescriptor& d) {
  WriteName(at + 0, d.peer_node);
  WriteName(at + 16, d.peer_port);
  WriteName(at + 32, d.referring_node);
  WriteName(at + 48, d.referring_port);
  WriteU64(at + 64, d.next_seq_to_send);
  WriteU64(at + 72, d.next_seq_to_receive);
  WriteU64(at + 80, d.last_seq_to_receive);
  at[88] = d.peer_closed ? 1 : 0;
  // Written too, so that all 96 bytes of the output are set and no stale buffer content is left in
  // the gap.
  std::memcpy(at + 89, d.padding, sizeof(d.padding));
}

// The byte of peer_closed is read as "not zero", whatever a peer wrote.
PortDescriptor ReadDescriptor(const uint8_t* at) {
  // The constructor zeroes padding and the seven bytes after the flag are not read, so a
  // descriptor that is read and written again carries zeros there.
  PortDescriptor d;
  d.peer_node = ReadName<NodeName>(at + 0);
  d.peer_port = ReadName<PortName>(at + 16);
  d.referring_node = ReadName<NodeName>(at + 32);
  d.referring_port = ReadName<PortName>(at + 48);
  d.next_seq_to_send = ReadU64(at + 64);
  d.next_seq_to_receive = ReadU64(at + 72);
  d.last_seq_to_receive = ReadU64(at + 80);
  d.peer_closed = at[88] != 0;
  return d;
}

// A descriptor that a node of ours writes names a peer and the port left
// behind; one with a zero name among them could only make a port under or
// pointing at "none".
bool DescriptorNamesAreValid(const PortDescriptor& d) {
  // Only names are judged here; sequence numbers and peer_closed pass through as they were read.
  return d.peer_node.is_valid() && d.peer_port.is_valid() && d.referring_node.is_valid() &&
         d.referring_port.is_valid();
}

}  // namespace

// Padding is cleared because WriteDescriptor copies it to the wire.
PortDescriptor::PortDescriptor() : padding{} {}

PortsEvent::PortsEvent(Type type, const PortName& port_name, const PortName& from_port,
                       uint64_t control_seq)
    : type_(type), port_name_(port_name), from_port_(from_port), control_seq_(control_seq) {}

PortsEvent::~PortsEvent() = default;

// An event type cannot be cloned for a broadcast unless it overrides this, so a user message,
// whose body has a single owner, yields none.
std::unique_ptr<PortsEvent> PortsEvent::CloneForBroadcast() const { return nullptr; }

// Header plus payload. For a user message this leaves out the body, whose size
// SerializedPayloadSize reports separately.
size_t PortsEvent::GetSerializedSize() const {
  size_t data = GetSerializedDataSize();
  size_t total = kEventHeaderSize + data;
  // An unsigned sum that wrapped would be smaller than data, and a buffer allocated from it would
  // be too short for Serialize.
  CHECK(total >= data);
  return total;
}

void PortsEvent::Serialize(void* buffer) const {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  WriteU32(bytes + 0, static_cast<uint32_t>(type_));
  WriteU32(bytes + 4, 0);
  WriteName(bytes + 8, port_name_);
  WriteName(bytes + 24, from_port_);
  WriteU64(bytes + 40, control_seq_);
  // The payload starts at byte 48, the same place where Deserialize begins to read it.
  SerializeData(bytes + kEventHeaderSize);
}

// Every value is copied out of the buffer, so the returned event does not depend on data staying
// alive, and data needs no particular alignment.
std::unique_ptr<PortsEvent> PortsEvent::Deserialize(const void* data, size_t size) {
  // Also keeps the subtraction for payload_size below from wrapping.
  if (size < kEventHeaderSize) return nullptr;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t type = ReadU32(bytes);
  // Tested on the raw number, before the cast, so the switch sees only values 0 to 8. A new type
  // added after the last one must raise this limit as well.
  if (type > static_cast<uint32_t>(Type::kUpdatePreviousPeer)) return nullptr;
  PortName port_name = ReadName<PortName>(bytes + 8);
  PortName from_port = ReadName<PortName>(bytes + 24);
  uint64_t control_seq = ReadU64(bytes + 40);
  const uint8_t* payload = bytes + kEventHeaderSize;
  size_t payload_size = size - kEventHeaderSize;
  switch (static_cast<Type>(type)) {
    // The length check is left to the callee, because the size needed depends on the port count
    // inside the payload.
    case Type::kUserMessage:
      return UserMessageEvent::Deserialize(port_name, from_port, control_seq, payload,
                                           payload_size);
    case Type::kPortAccepted:
      return std::make_unique<PortAcceptedEvent>(port_name, from_port, control_seq);
    case Type::kBypassProxy:
      // Four names of 16 bytes. Their validity is not tested here, unlike those of a merge event.
      if (payload_size < 64) return nullptr;
      return std::make_unique<BypassProxyEvent>(
          port_name, from_port, control_seq, ReadName<NodeName>(payload),
          ReadName<PortName>(payload + 16), ReadName<NodeName>(payload + 32),
          ReadName<PortName>(payload + 48));
    case Type::kBypassProxyAck:
      if (payload_size < 8) return nullptr;
      return std::make_unique<BypassProxyAckEvent>(port_name, from_port, control_seq,
                                                   ReadU64(payload));
    case Type::kPeerClosed:
      if (payload_size < 8) return nullptr;
      return std::make_unique<PeerClosedEvent>(port_name, from_port, control_seq,
                                               ReadU64(payload));
    case Type::kMergePort: {
      // The new port's name and its descriptor: 16 + 96 = 112 bytes.
      if (payload_size < 16 + kDescriptorSize) return nullptr;
      PortName new_port_name = ReadName<PortName>(payload);
      PortDescriptor descriptor = ReadDescriptor(payload + 16);
      if (!new_port_name.is_valid() || !DescriptorNamesAreValid(descriptor)) return nullptr;
      return std::make_unique<MergePortEvent>(port_name, from_port, control_seq, new_port_name,
                                              descriptor);
    }
    case Type::kReadAckRequest:
      if (payload_size < 8) return nullptr;
      return std::make_unique<ReadAckRequestEvent>(port_name, from_port, control_seq,
                                                   ReadU64(payload));
    case Type::kReadAck:
      if (payload_size < 8) return nullptr;
      return std::make_unique<ReadAckEvent>(port_name, from_port, control_seq, ReadU64(payload));
    case Type::kUpdatePreviousPeer:
      // One node name and one port name, 16 bytes each.
      if (payload_size < 32) return nullptr;
      return std::make_unique<UpdatePreviousPeerEvent>(port_name, from_port, control_seq,
                                                       ReadName<NodeName>(payload),
                                                       ReadName<PortName>(payload + 16));
  }
  return nullptr;
}

// UserMessageEvent

UserMessageEvent::UserMessageEvent(size_t num_ports)
    : PortsEvent(Type::kUserMessage, kInvalidPortName, kInvalidPortName, kInvalidSequenceNum) {
  // Both vectors get their full length here, which lets Deserialize assign to port_descriptors_[i]
  // and ports_[i] directly.
  ReservePorts(num_ports);
}

UserMessageEvent::~UserMessageEvent() = default;

std::unique_ptr<UserMessageEvent> UserMessageEvent::Deserialize(const PortName& port_name,
                                                                const PortName& from_port,
                                                                uint64_t control_seq,
                                                                const void* data, size_t size) {
  if (size < kUserMessageFixedSize) return nullptr;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The count follows the 8-byte sequence number. It is widened to 64 bits here so that the
  // multiplication below is done at that width.
  uint64_t num_ports = ReadU32(bytes + 8);
  // 64-bit arithmetic: at most 2^32 - 1 entries of 112 bytes.
  uint64_t needed = kUserMessageFixedSize + num_ports * kPortEntrySize;
  // Must come before the event is made: the vectors are sized from num_ports, so this bounds them
  // by the bytes actually received. For 2 ports, 16 + 2 * 112 = 240 bytes are needed; anything
  // beyond is left for the body.
  if (size < needed) return nullptr;
  // The constructor fills the header fields with invalid values, so the setters below must put in
  // those that were read.
  auto event = std::make_unique<UserMessageEvent>(static_cast<size_t>(num_ports));
  event->set_port_name(port_name);
  event->set_from_port(from_port);
  event->set_control_seq(control_seq);
  event->sequence_num_ = ReadU64(bytes);
  const uint8_t* descriptors = bytes + kUserMessageFixedSize;
  // Names begin after the last descriptor: with 2 ports, at payload offset 16 + 192 = 208.
  const uint8_t* names = descriptors + num_ports * kDescriptorSize;
  for (size_t i = 0; i < num_ports; ++i) {
    event->port_descriptors_[i] = ReadDescriptor(descriptors + i * kDescriptorSize);
    event->ports_[i] = ReadName<PortName>(names + i * sizeof(PortName));
    // One bad entry rejects the whole message; the partly filled event is freed on return.
    if (!event->ports_[i].is_valid() || !DescriptorNamesAreValid(event->port_descriptors_[i]))
      return nullptr;
  }
  return event;
}

// The assignment first destroys the old message with the old deleter, then installs the default
// one. A body living in inline storage is therefore destroyed in place, and the new one is later
// deleted from the heap.
void UserMessageEvent::AttachMessage(std::unique_ptr<UserMessage> message) {
  message_ =
      std::unique_ptr<UserMessage, UserMessageDeleter>(message.release(), UserMessageDeleter());
}

std::unique_ptr<UserMessage> UserMessageEvent::TakeMessage() {
  // An inline body is part of the event's memory, so handing it out as an ordinary unique_ptr
  // would end in a delete of storage that was never allocated by itself.
  CHECK(!message_.get_deleter().in_place);
  return std::unique_ptr<UserMessage>(message_.release());
}

// Nothing is recorded here, so two calls without an attach between them return the same storage.
// The limits are inclusive: a body of 192 bytes aligned to 16 fits, one of 193 bytes gets null and
// has to be attached through AttachMessage.
void* UserMessageEvent::InlineMessageStorage(size_t size, size_t alignment) {
  if (message_ || size > sizeof(inline_message_) || alignment > kInlineMessageAlignment)
    return nullptr;
  return inline_message_;
}

void UserMessageEvent::AttachInlineMessage(UserMessage* message) {
  // The UserMessage pointer must be the very start of the storage, so a class whose UserMessage
  // base lies at another offset fails this check.
  CHECK(!message_ && static_cast<void*>(message) == inline_message_);
  // The true sets in_place, which makes the deleter run only the destructor and makes TakeMessage
  // refuse the body.
  message_ = std::unique_ptr<UserMessage, UserMessageDeleter>(message, UserMessageDeleter{true});
}

void UserMessageDeleter::operator()(UserMessage* message) const {
  if (in_place) {
    message->~UserMessage();
  } else {
    delete message;
  }
}

// Keeps the two lists the same length; SerializeData takes its count from ports_ and uses it to
// index both.
void UserMessageEvent::ReservePorts(size_t num_ports) {
  port_descriptors_.resize(num_ports);
  ports_.resize(num_ports);
}

bool UserMessageEvent::NotifyWillBeRoutedExternally() {
  // Unlike SerializedPayloadSize, which answers 0 without a message, this requires one to be
  // attached.
  CHECK(message_);
  return message_->NotifyWillBeRoutedExternally();
}

size_t UserMessageEvent::SerializedPayloadSize() const {
  return message_ ? message_->SerializedPayloadSize() : 0;
}

size_t UserMessageEvent::GetSerializedDataSize() const {
  size_t n = ports_.size();
  // Divides instead of multiplying, so the test itself cannot overflow; past it, the product and
  // sum below fit in size_t.
  CHECK(n <= (SIZE_MAX - kUserMessageFixedSize) / kPortEntrySize);
  return kUserMessageFixedSize + n * kPortEntrySize;
}

// Lays out the same two runs that Deserialize expects. The body belongs right after the last name
// and is not written here.
void UserMessageEvent::SerializeData(void* buffer) const {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  size_t n = ports_.size();
  WriteU64(bytes, sequence_num_);
  WriteU32(bytes + 8, static_cast<uint32_t>(n));
  WriteU32(bytes + 12, 0);
  uint8_t* descriptors = bytes + kUserMessageFixedSize;
  uint8_t* names = descriptors + n * kDescriptorSize;
  for (size_t i = 0; i < n; ++i) {
    WriteDescriptor(descriptors + i * kDescriptorSize, port_descriptors_[i]);
    WriteName(names + i * sizeof(PortName), ports_[i]);
  }
}

// PortAcceptedEvent

PortAcceptedEvent::PortAcceptedEvent(const PortName& port_name, const PortName& from_port,
                                     uint64_t control_seq)
    : PortsEvent(Type::kPortAccepted, port_name, from_port, control_seq) {}
PortAcceptedEvent::~PortAcceptedEvent() = default;
// The header alone says everything, so the whole event is 48 bytes.
size_t PortAcceptedEvent::GetSerializedDataSize() const { return 0; }
void PortAcceptedEvent::SerializeData(void*) const {}

// BypassProxyEvent

BypassProxyEvent::BypassProxyEvent(const PortName& port_name, const PortName& from_port,
                                   uint64_t control_seq, const NodeName& proxy_node,
                                   const PortName& proxy_port, const NodeName& proxy_target_node,
                                   const PortName& proxy_target_port)
    : PortsEvent(Type::kBypassProxy, port_name, from_port, control_seq),
      proxy_node_(proxy_node),
      proxy_port_(proxy_port),
      proxy_target_node_(proxy_target_node),
      proxy_target_port_(proxy_target_port) {}
BypassProxyEvent::~BypassProxyEvent() = default;

std::unique_ptr<PortsEvent> BypassProxyEvent::CloneForBroadcast() const {
  // Only an event addressed to no port is copied; one with a valid port_name has a single
  // receiver.
  if (port_name().is_valid()) return nullptr;
  // The copy goes through the constructor, so its local pass count starts at 0 instead of being
  // carried over.
  return std::make_unique<BypassProxyEvent>(port_name(), from_port(), control_seq(), proxy_node_,
                                            proxy_port_, proxy_target_node_, proxy_target_port_);
}

// Must match the 64 bytes that Deserialize demands for this type; the whole event is 48 + 64 = 112
// bytes.
size_t BypassProxyEvent::GetSerializedDataSize() const { return 64; }
void BypassProxyEvent::SerializeData(void* buffer) const {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  WriteName(bytes, proxy_node_);
  WriteName(bytes + 16, proxy_port_);
  WriteName(bytes + 32, proxy_target_node_);
  WriteName(bytes + 48, proxy_target_port_);
}

// The u64 events.

BypassProxyAckEvent::BypassProxyAckEvent(const PortName& port_name, const PortName& from_port,
                                         uint64_t control_seq, uint64_t last_seq)
    : PortsEvent(Type::kBypassProxyAck, port_name, from_port, control_seq), last_seq_(last_seq) {}
BypassProxyAckEvent::~BypassProxyAckEvent() = default;
// One u64, for 56 bytes with the header. The other u64 events have the same payload shape, so only
// the header's type tells them apart.
size_t BypassProxyAckEvent::GetSerializedDataSize() const { return 8; }
void BypassProxyAckEvent::SerializeData(void* buffer) const {
  WriteU64(static_cast<uint8_t*>(buffer), last_seq_);
}

PeerClosedEvent::PeerClosedEvent(const PortName& port_name, const PortName& from_port,
                                 uint64_t control_seq, uint64_t last_seq)
    : PortsEvent(Type::kPeerClosed, port_name, from_port, control_seq), last_seq_(last_seq) {}
PeerClosedEvent::~PeerClosedEvent() = default;
size_t PeerClosedEvent::GetSerializedDataSize() const { return 8; }
void PeerClosedEvent::SerializeData(void* buffer) const {
  // This value can be changed through set_last_seq, so the wire carries whatever it holds when the
  // event is serialized.
  WriteU64(static_cast<uint8_t*>(buffer), last_seq_);
}

ReadAckRequestEvent::ReadAckRequestEvent(const PortName& port_name, const PortName& from_port,
                                         uint64_t control_seq, uint64_t seq_to_acknowledge)
    : PortsEvent(Type::kReadAckRequest, port_name, from_port, control_seq),
      seq_to_acknowledge_(seq_to_acknowledge) {}
ReadAckRequestEvent::~ReadAckRequestEvent() = default;
size_t ReadAckRequestEvent::GetSerializedDataSize() const { return 8; }
void ReadAckRequestEvent::SerializeData(void* buffer) const {
  WriteU64(static_cast<uint8_t*>(buffer), seq_to_acknowledge_);
}

ReadAckEvent::ReadAckEvent(const PortName& port_name, const PortName& from_port,
                           uint64_t control_seq, uint64_t seq_acknowledged)
    : PortsEvent(Type::kReadAck, port_name, from_port, control_seq),
      seq_acknowledged_(seq_acknowledged) {}
ReadAckEvent::~ReadAckEvent() = default;
size_t ReadAckEvent::GetSerializedDataSize() const { return 8; }
void ReadAckEvent::SerializeData(void* buffer) const {
  WriteU64(static_cast<uint8_t*>(buffer), seq_acknowledged_);
}

// MergePortEvent

MergePortEvent::MergePortEvent(const PortName& port_name, const PortName& from_port,
                               uint64_t control_seq, const PortName& new_port_name,
                               const PortDescriptor& new_port_descriptor)
    : PortsEvent(Type::kMergePort, port_name, from_port, control_seq),
      new_port_name_(new_port_name),
      new_port_descriptor_(new_port_descriptor) {}
MergePortEvent::~MergePortEvent() = default;
// 112 bytes of payload, or 160 with the header.
size_t MergePortEvent::GetSerializedDataSize() const { return 16 + kDescriptorSize; }
void MergePortEvent::SerializeData(void* buffer) const {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  WriteName(bytes, new_port_name_);
  // The descriptor follows the 16-byte name, and Deserialize rejects the event if that name or any
  // of the descriptor's names is zero.
  WriteDescriptor(bytes + 16, new_port_descriptor_);
}

// UpdatePreviousPeerEvent

UpdatePreviousPeerEvent::UpdatePreviousPeerEvent(const PortName& port_name,
                                                 const PortName& from_port, uint64_t control_seq,
                                                 const NodeName& new_node,
                                                 const PortName& new_port)
    : PortsEvent(Type::kUpdatePreviousPeer, port_name, from_port, control_seq),
      new_node_(new_node),
      new_port_(new_port) {}
UpdatePreviousPeerEvent::~UpdatePreviousPeerEvent() = default;
size_t UpdatePreviousPeerEvent::GetSerializedDataSize() const { return 32; }
void UpdatePreviousPeerEvent::SerializeData(void* buffer) const {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  // Node first, then port; Deserialize passes them to the constructor in this order.
  WriteName(bytes, new_node_);
  WriteName(bytes + 16, new_port_);
}

}  // namespace vyro::core::ports
