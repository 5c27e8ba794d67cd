// Port events: everything one port tells another travels as a PortsEvent,
// even between two ports of one node; and their wire format (little-endian):
//
//   header, 48 bytes: u32 type; u32 reserved (written 0, not read);
//                     port_name (16); from_port (16); u64 control_seq
//   payload by type:  0 user message: u64 sequence_num, u32 n, u32 zero,
//                       n descriptors (96 bytes each), n port names (16);
//                       the message body follows
//                     1 port accepted: nothing
//                     2 bypass proxy: proxy node, proxy port, target node,
//                       target port (16 each)
//                     3 bypass proxy ack, 4 peer closed: u64 last_seq
//                     5 merge port: new port name (16), descriptor (96)
//                     6 read-ack request: u64 seq_to_acknowledge
//                     7 read ack: u64 seq_acknowledged
//                     8 update previous peer: new node, new port (16 each)
#ifndef VYRO_CORE_PORTS_EVENT_H_
#define VYRO_CORE_PORTS_EVENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vyro/core/ports/name.h"
#include "vyro/core/ports/user_message.h"

namespace vyro::core::ports {

inline constexpr uint64_t kInvalidSequenceNum = ~uint64_t{0};
inline constexpr size_t kEventHeaderSize = 48;

// The state of a port in transfer, in memory and on the wire (96 bytes).
struct PortDescriptor {
  PortDescriptor();

  NodeName peer_node;
  PortName peer_port;
  NodeName referring_node;
  PortName referring_port;
  uint64_t next_seq_to_send;
  uint64_t next_seq_to_receive;
  uint64_t last_seq_to_receive;
  bool peer_closed;
  char padding[7];
};
static_assert(sizeof(PortDescriptor) == 96);

class PortsEvent {
 public:
  enum class Type : uint32_t {
    kUserMessage = 0,
    kPortAccepted = 1,
    kBypassProxy = 2,
    kBypassProxyAck = 3,
    kPeerClosed = 4,
    kMergePort = 5,
    kReadAckRequest = 6,
    kReadAck = 7,
    kUpdatePreviousPeer = 8,
  };

  PortsEvent(const PortsEvent&) = delete;
  PortsEvent& operator=(const PortsEvent&) = delete;
  virtual ~PortsEvent();

  // The event in `data`, or none when the bytes cannot hold one: fewer than
  // 48 bytes, a type above 8, a payload too short for its type, or (what a
  // sender of ours never writes) a zero name among a user message's carried
  // ports and descriptors or in a merge event. Bytes after the payload are
  // ignored (after a user message's ports they are the message body).
  static std::unique_ptr<PortsEvent> Deserialize(const void* data, size_t size);

  Type type() const { return type_; }
  const PortName& port_name() const { return port_name_; }
  void set_port_name(const PortName& name) { port_name_ = name; }
  const PortName& from_port() const { return from_port_; }
  void set_from_port(const PortName& name) { from_port_ = name; }
  uint64_t control_seq() const { return control_seq_; }
  void set_control_seq(uint64_t seq) { control_seq_ = seq; }

  // How often ports of this node passed this event on. It is kept in
  // memory only, never written: an event read from the wire starts at 0.
  uint32_t local_pass_count() const { return local_pass_count_; }
  void CountLocalPass() { ++local_pass_count_; }

  // A copy for each node of a broadcast, or none.
  virtual std::unique_ptr<PortsEvent> CloneForBroadcast() const;

  size_t GetSerializedSize() const;
  // Writes GetSerializedSize() bytes.
  void Serialize(void* buffer) const;

 protected:
  PortsEvent(Type type, const PortName& port_name, const PortName& from_port,
             uint64_t control_seq);

  // Bytes of payload after the header, and the payload itself.
  virtual size_t GetSerializedDataSize() const = 0;
  virtual void SerializeData(void* buffer) const = 0;

 private:
  const Type type_;
  uint32_t local_pass_count_ = 0;
  PortName port_name_;
  PortName from_port_;
  uint64_t control_seq_;
};

using ScopedEvent = std::unique_ptr<PortsEvent>;

// Destroys a message body that lives in its event's own storage, deletes
// any other.
struct UserMessageDeleter {
  void operator()(UserMessage* message) const;
  bool in_place = false;
};

class UserMessageEvent : public PortsEvent {
 public:
  explicit UserMessageEvent(size_t num_ports);
  ~UserMessageEvent() override;

  // The event read from `data` (its payload of `size` bytes after the
  // header); none when too short for its port count.
  static std::unique_ptr<UserMessageEvent> Deserialize(const PortName& port_name,
                                                       const PortName& from_port,
                                                       uint64_t control_seq, const void* data,
                                                       size_t size);

  bool HasMessage() const { return message_ != nullptr; }
  UserMessage* message() const { return message_.get(); }
  // Replaces the carried message (one carried before is destroyed).
  void AttachMessage(std::unique_ptr<UserMessage> message);
  // The carried message, which must not live inside the event.
  std::unique_ptr<UserMessage> TakeMessage();

  // Room inside the event for a message body of `size` bytes, so that the
  // event and its body take one allocation; null when the body would not
  // fit or a message is attached. A body made there is attached with
  // AttachInlineMessage and is destroyed, never freed, with the event.
  static constexpr size_t kInlineMessageSize = 192;
  static constexpr size_t kInlineMessageAlignment = 16;
  void* InlineMessageStorage(size_t size, size_t alignment);
  void AttachInlineMessage(UserMessage* message);

  uint64_t sequence_num() const { return sequence_num_; }
  void set_sequence_num(uint64_t seq) { sequence_num_ = seq; }

  size_t num_ports() const { return ports_.size(); }
  PortDescriptor* port_descriptors() { return port_descriptors_.data(); }
  const PortDescriptor* port_descriptors() const { return port_descriptors_.data(); }
  PortName* ports() { return ports_.data(); }
  const PortName* ports() const { return ports_.data(); }
  // Sizes both lists to `num_ports` (new descriptors zeroed, new names
  // invalid).
  void ReservePorts(size_t num_ports);

  bool NotifyWillBeRoutedExternally();
  size_t SerializedPayloadSize() const;

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;

  uint64_t sequence_num_ = 0;
  std::vector<PortDescriptor> port_descriptors_;
  std::vector<PortName> ports_;
  // Before the message, which may live in it and is destroyed first.
  alignas(kInlineMessageAlignment) unsigned char inline_message_[kInlineMessageSize];
  std::unique_ptr<UserMessage, UserMessageDeleter> message_;
};

class PortAcceptedEvent : public PortsEvent {
 public:
  PortAcceptedEvent(const PortName& port_name, const PortName& from_port, uint64_t control_seq);
  ~PortAcceptedEvent() override;

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;
};

class BypassProxyEvent : public PortsEvent {
 public:
  BypassProxyEvent(const PortName& port_name, const PortName& from_port, uint64_t control_seq,
                   const NodeName& proxy_node, const PortName& proxy_port,
                   const NodeName& proxy_target_node, const PortName& proxy_target_port);
  ~BypassProxyEvent() override;

  const NodeName& proxy_node() const { return proxy_node_; }
  const PortName& proxy_port() const { return proxy_port_; }
  const NodeName& proxy_target_node() const { return proxy_target_node_; }
  const PortName& proxy_target_port() const { return proxy_target_port_; }

  // A copy when this is the dead-proxy broadcast (no target port).
  std::unique_ptr<PortsEvent> CloneForBroadcast() const override;

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;

  const NodeName proxy_node_;
  const PortName proxy_port_;
  const NodeName proxy_target_node_;
  const PortName proxy_target_port_;
};

// Events whose payload is one u64.
class BypassProxyAckEvent : public PortsEvent {
 public:
  BypassProxyAckEvent(const PortName& port_name, const PortName& from_port, uint64_t control_seq,
                      uint64_t last_seq);
  ~BypassProxyAckEvent() override;
  // All ones: the bypass must be asked for again.
  uint64_t last_seq() const { return last_seq_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;
  const uint64_t last_seq_;
};

class PeerClosedEvent : public PortsEvent {
 public:
  PeerClosedEvent(const PortName& port_name, const PortName& from_port, uint64_t control_seq,
                  uint64_t last_seq);
  ~PeerClosedEvent() override;
  // The last sequence number sent by the closed side.
  uint64_t last_seq() const { return last_seq_; }
  void set_last_seq(uint64_t seq) { last_seq_ = seq; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;
  uint64_t last_seq_;
};

class MergePortEvent : public PortsEvent {
 public:
  MergePortEvent(const PortName& port_name, const PortName& from_port, uint64_t control_seq,
                 const PortName& new_port_name, const PortDescriptor& new_port_descriptor);
  ~MergePortEvent() override;

  const PortName& new_port_name() const { return new_port_name_; }
  const PortDescriptor& new_port_descriptor() const { return new_port_descriptor_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;

  const PortName new_port_name_;
  const PortDescriptor new_port_descriptor_;
};

class ReadAckRequestEvent : public PortsEvent {
 public:
  ReadAckRequestEvent(const PortName& port_name, const PortName& from_port, uint64_t control_seq,
                      uint64_t seq_to_acknowledge);
  ~ReadAckRequestEvent() override;
  uint64_t seq_to_acknowledge() const { return seq_to_acknowledge_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;
  const uint64_t seq_to_acknowledge_;
};

class ReadAckEvent : public PortsEvent {
 public:
  ReadAckEvent(const PortName& port_name, const PortName& from_port, uint64_t control_seq,
               uint64_t seq_acknowledged);
  ~ReadAckEvent() override;
  uint64_t seq_acknowledged() const { return seq_acknowledged_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;
  const uint64_t seq_acknowledged_;
};

class UpdatePreviousPeerEvent : public PortsEvent {
 public:
  UpdatePreviousPeerEvent(const PortName& port_name, const PortName& from_port,
                          uint64_t control_seq, const NodeName& new_node,
                          const PortName& new_port);
  ~UpdatePreviousPeerEvent() override;
  const NodeName& new_node() const { return new_node_; }
  const PortName& new_port() const { return new_port_; }

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(void* buffer) const override;
  const NodeName new_node_;
  const PortName new_port_;
};

}  // namespace vyro::core::ports

#endif  // VYRO_CORE_PORTS_EVENT_H_
