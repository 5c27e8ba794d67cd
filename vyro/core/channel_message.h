// ChannelMessage: one framed message of the channel wire format, with the
// handles that travel with it.
//
//   std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(size, 1);
//   std::memcpy(message->WritablePayload(), bytes, size);
//   message->AttachHandles(std::move(handles));
//   channel->Write(std::move(message));
//
// Wire format, little-endian, fields at fixed offsets (read and written
// with memcpy, never through a cast):
//
//   normal header, 16 bytes, message type not 0:
//     0  u32 num_bytes         the whole message: headers and payload
//     4  u16 num_header_bytes  16 + the extra header's length
//     6  u16 message_type      1 in every message this system writes
//     8  u16 num_handles
//     10 6 bytes of zero
//     16 extra header: the handle table, one u32 slot per handle (the
//        value truncated to 32 bits), 4 x max_handles bytes rounded up to
//        a multiple of 8
//   legacy header, 8 bytes, message type 0 (read, never written; carries
//   no handles):
//     0  u32 num_bytes, 4 u16 num_handles, 6 u16 message_type 0
//
// The payload follows the headers up to num_bytes. Types 2 and above are
// control messages, which this system never writes and refuses when it
// reads one. A handle slot holds the value the handle has in the receiver
// when the sender already moved it there, else its value in the sender.
//
// No message is larger than kMaxChannelMessageSize, at either end: a
// message that would be larger is never built (Create answers null, a
// payload never grows past it) and a reader refuses a frame announcing
// more. So nothing reaches the limits of the 32-bit size field.
//
// A message has one owner at a time, which holds it by unique_ptr; it is
// touched by one thread at a time and has no lock.
#ifndef VYRO_CORE_CHANNEL_MESSAGE_H_
#define VYRO_CORE_CHANNEL_MESSAGE_H_

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "vyro/core/platform_handle_in_transit.h"
#include "vyro/public/cpp/platform/handle_policy.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

inline constexpr uint64_t kChannelMessageHeaderSize = 16;
inline constexpr uint64_t kLegacyChannelMessageHeaderSize = 8;
inline constexpr uint16_t kLegacyChannelMessageType = 0;
inline constexpr uint16_t kNormalChannelMessageType = 1;

// The largest framed message, headers included, that is built, grown or
// read: above the configuration's report threshold for large messages
// (256 MiB), and small enough that a payload buffer doubled once from just
// below it is still served.
inline constexpr uint64_t kMaxChannelMessageSize = uint64_t{512} << 20;

// The most handle slots a message parsed from memory may have.
inline constexpr uint64_t kMaxParsedMessageHandles = 64;

// The most handle slots a message can have: the header size, a multiple of
// 8, must fit its 16-bit field.
inline constexpr uint64_t kMaxChannelMessageHandles = (0xFFF8 - kChannelMessageHeaderSize) / 4;

// Offsets of the header fields.
inline constexpr size_t kNumBytesOffset = 0;
inline constexpr size_t kNumHeaderBytesOffset = 4;
inline constexpr size_t kMessageTypeOffset = 6;
inline constexpr size_t kNumHandlesOffset = 8;
inline constexpr size_t kLegacyNumHandlesOffset = 4;

// Packed little-endian fields at byte offsets.
inline uint16_t ReadU16At(const void* base, size_t offset) {
  uint16_t value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(value));
  return value;
}
inline uint32_t ReadU32At(const void* base, size_t offset) {
  uint32_t value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(value));
  return value;
}
inline void WriteU16At(void* base, size_t offset, uint16_t value) {
  std::memcpy(static_cast<char*>(base) + offset, &value, sizeof(value));
}
inline void WriteU32At(void* base, size_t offset, uint32_t value) {
  std::memcpy(static_cast<char*>(base) + offset, &value, sizeof(value));
}

class ChannelMessage {
 public:
  // A normal message whose payload capacity equals its payload size. Null
  // when it would exceed kMaxChannelMessageSize or kMaxChannelMessageHandles.
  static std::unique_ptr<ChannelMessage> Create(uint64_t payload_size, uint64_t max_handles);
  // The same with room for `capacity` payload bytes (at least the payload
  // size is reserved).
  static std::unique_ptr<ChannelMessage> CreateWithCapacity(uint64_t capacity,
                                                            uint64_t payload_size,
                                                            uint64_t max_handles);

  // A whole framed message read from memory (a message embedded in another,
  // or one of the broker pipe), or null when it fails validation: the size
  // must be num_bytes and at least 8; a normal header's size must be 16 to
  // num_bytes and a multiple of 8; at most 64 slots; num_handles within the
  // slots, and 0 under kHandlesRefused, and 0 in a legacy header; the type
  // 0 or 1; no pseudo-handle value. Handles are taken out of
  // `source_process` when it is given (a value that cannot be taken refuses
  // the message), else adopted as this process's own; 0 is an empty
  // handle. Handles taken before a refusal are closed. Reports nothing.
  static std::unique_ptr<ChannelMessage> Parse(const void* data, uint64_t size,
                                               HandlePolicy policy, HANDLE source_process);

  // `capacity` is for the payload. Stops the process when the buffer cannot
  // be had; the size bound is the factories' to check.
  ChannelMessage(uint64_t capacity, uint64_t payload_size, uint64_t max_handles,
                 uint16_t message_type);
  ChannelMessage(const ChannelMessage&) = delete;
  ChannelMessage& operator=(const ChannelMessage&) = delete;
  // Destroys the attached handles (a copy already moved into a receiver is
  // closed there) and frees the buffer.
  virtual ~ChannelMessage();

  // Makes the payload `new_payload_size` bytes long. A larger buffer gets at
  // least twice the old payload capacity and the whole old buffer is copied;
  // a size within the capacity never reallocates (a smaller one shortens the
  // message in place). False, with nothing changed, when the message would
  // exceed kMaxChannelMessageSize.
  virtual bool GrowPayload(uint64_t new_payload_size);

  virtual void* Data() { return buffer_; }
  virtual const void* Data() const { return buffer_; }
  virtual uint64_t PayloadCapacity() const { return capacity_ - HeaderSize(); }

  // Attaches `handles` (at most max_handles, none without slots; for a
  // legacy header exactly its num_handles) and rewrites the handle table:
  // the extra header is zeroed, then slot i holds handle i's value in the
  // receiver when it was moved there, else its local value. What the
  // message held before is destroyed. A count that does not fit is a
  // failed check.
  virtual void AttachTransitHandles(std::vector<PlatformHandleInTransit> handles);
  virtual void AttachHandles(std::vector<PlatformHandle> handles);
  // Moves the attached handles out; the header and table stay as they are.
  virtual std::vector<PlatformHandleInTransit> DetachHandles();
  virtual uint64_t AttachedHandleCount() const { return handles_.size(); }

  const void* PayloadBytes() const { return buffer_ + HeaderSize(); }
  void* WritablePayload() { return buffer_ + HeaderSize(); }
  uint64_t PayloadLength() const;
  uint16_t HandleCount() const;
  bool CarriesHandles() const { return HandleCount() > 0; }
  uint64_t TotalSize() const { return total_size_; }
  uint64_t max_handles() const { return max_handles_; }
  uint16_t message_type() const { return ReadU16At(buffer_, kMessageTypeOffset); }
  // 8 for a legacy header, num_header_bytes for a normal one.
  uint64_t HeaderSize() const;

 private:
  uint64_t total_size_ = 0;
  char* buffer_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t max_handles_ = 0;
  std::vector<PlatformHandleInTransit> handles_;
  // The first handle slot, when there are slots.
  base::GuardedPtr<char> handle_table_;
};

// Grows the payload of the message in `slot` (user messages append through
// it); false when the message would exceed kMaxChannelMessageSize.
bool GrowPayloadOf(std::unique_ptr<ChannelMessage>* slot, uint64_t new_payload_size);

}  // namespace vyro::core

#endif  // VYRO_CORE_CHANNEL_MESSAGE_H_
