/*
 * Builds, grows and parses framed messages in one buffer holding header, handle table and payload,
 * while the handles themselves live in a separate vector. The factories and Parse check the sizes
 * first and then run the same constructor, which writes the header fields. Parse gathers the
 * handles and gives them to AttachTransitHandles, which rewrites the table. Accessors read header
 * fields back from the buffer, so the buffer, total_size_ and handle_table_ have to change
 * together, as GrowPayload does when it replaces the buffer.
 */
#include "vyro/core/channel_message.h"

#include <algorithm>
#include <utility>

#include "base/allocator/buffer_allocator.h"
#include "base/check.h"

namespace vyro::core {

namespace {

using base::allocator::AllocBufferMemory;
using base::allocator::FreeBufferMemory;

// Rounding up to a multiple of 8 keeps the payload at an 8-aligned offset: 3 slots need 12 bytes
// and take 16.
uint64_t ExtraHeaderSizeFor(uint64_t max_handles) { return (4 * max_handles + 7) & ~uint64_t{7}; }

uint64_t HeaderSizeFor(uint16_t message_type, uint64_t max_handles) {
  return (message_type != kLegacyChannelMessageType ? kChannelMessageHeaderSize
                                                    : kLegacyChannelMessageHeaderSize) +
         ExtraHeaderSizeFor(max_handles);
}

// Whether a normal message of these sizes can be framed at all.
bool CanFrame(uint64_t capacity, uint64_t max_handles) {
  // The slot bound comes first because it keeps the header small enough for the subtraction below
  // not to wrap. At the bound of 16378 slots the header is 16 + 65512 = 65528 bytes, which still
  // fits its 16-bit field.
  if (max_handles > kMaxChannelMessageHandles) return false;
  const uint64_t header_size = HeaderSizeFor(kNormalChannelMessageType, max_handles);
  // Adding the header to a capacity near the top of uint64_t would wrap to a small sum, so the
  // limit is reduced instead.
  return capacity <= kMaxChannelMessageSize - header_size;
}

uint64_t HandleValue(const PlatformHandle& handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle.GetHandle()));
}

}  // namespace

std::unique_ptr<ChannelMessage> ChannelMessage::Create(uint64_t payload_size,
                                                       uint64_t max_handles) {
  return CreateWithCapacity(payload_size, payload_size, max_handles);
}

std::unique_ptr<ChannelMessage> ChannelMessage::CreateWithCapacity(uint64_t capacity,
                                                                   uint64_t payload_size,
                                                                   uint64_t max_handles) {
  capacity = std::max(capacity, payload_size);
  if (!CanFrame(capacity, max_handles)) return nullptr;
  return std::make_unique<ChannelMessage>(capacity, payload_size, max_handles,
                                          kNormalChannelMessageType);
}

ChannelMessage::ChannelMessage(uint64_t capacity, uint64_t payload_size, uint64_t max_handles,
                               uint16_t message_type)
    : max_handles_(max_handles) {
  CHECK(payload_size <= capacity);
  const uint64_t header_size = HeaderSizeFor(message_type, max_handles);
  CHECK(header_size <= 0xFFFF);
  capacity_ = header_size + capacity;
  total_size_ = header_size + payload_size;
  buffer_ = static_cast<char*>(AllocBufferMemory(capacity_));
  CHECK(buffer_ != nullptr);
  // Only the header is zeroed; filling the payload is left to the caller.
  std::memset(buffer_, 0, header_size);
  WriteU32At(buffer_, kNumBytesOffset, static_cast<uint32_t>(total_size_));
  WriteU16At(buffer_, kMessageTypeOffset, message_type);
  if (message_type != kLegacyChannelMessageType) {
    WriteU16At(buffer_, kNumHeaderBytesOffset, static_cast<uint16_t>(header_size));
  } else {
    WriteU16At(buffer_, kLegacyNumHandlesOffset, static_cast<uint16_t>(max_handles));
  }
  // num_handles is still 0 here, and the all-ones slots go with a table that has no handles
  // attached yet. Padding after an odd number of slots keeps its zeros.
  if (max_handles_ > 0) {
    handle_table_ = buffer_ + kChannelMessageHeaderSize;
    std::memset(handle_table_.get(), 0xFF, 4 * max_handles_);
  }
}

ChannelMessage::~ChannelMessage() {
  // The guarded pointer lets go of the buffer before the buffer is freed, the same order
  // GrowPayload follows.
  handle_table_ = nullptr;
  handles_.clear();
  FreeBufferMemory(buffer_);
}

uint64_t ChannelMessage::HeaderSize() const {
  if (message_type() == kLegacyChannelMessageType) return kLegacyChannelMessageHeaderSize;
  return ReadU16At(buffer_, kNumHeaderBytesOffset);
}

uint64_t ChannelMessage::PayloadLength() const {
  if (message_type() == kLegacyChannelMessageType) {
    return ReadU32At(buffer_, kNumBytesOffset) - kLegacyChannelMessageHeaderSize;
  }
  return total_size_ - ReadU16At(buffer_, kNumHeaderBytesOffset);
}

uint16_t ChannelMessage::HandleCount() const {
  return ReadU16At(buffer_, message_type() == kLegacyChannelMessageType ? kLegacyNumHandlesOffset
                                                                         : kNumHandlesOffset);
}

bool ChannelMessage::GrowPayload(uint64_t new_payload_size) {
  const uint64_t header_size = HeaderSize();
  if (new_payload_size > kMaxChannelMessageSize - header_size) return false;
  const uint64_t payload_capacity = capacity_ - header_size;
  // From a payload capacity of 100, asking for 150 reserves 200 and asking for 250 reserves 250.
  // Doubling may reserve more than kMaxChannelMessageSize, since the check above limits the
  // message size and not the reserve.
  if (payload_capacity < new_payload_size) {
    const uint64_t new_capacity =
        header_size + std::max(new_payload_size, 2 * payload_capacity);
    char* new_buffer = static_cast<char*>(AllocBufferMemory(new_capacity));
    CHECK(new_buffer != nullptr);
    std::memcpy(new_buffer, buffer_, capacity_);
    // The table pointer refers to the old buffer, so it is cleared before the free and set again
    // in the new one. Pointers a caller got earlier from Data() or WritablePayload() dangle after
    // this.
    handle_table_ = nullptr;
    FreeBufferMemory(buffer_);
    buffer_ = new_buffer;
    capacity_ = new_capacity;
    if (max_handles_ > 0) handle_table_ = buffer_ + kChannelMessageHeaderSize;
  }
  total_size_ = header_size + new_payload_size;
  WriteU32At(buffer_, kNumBytesOffset, static_cast<uint32_t>(total_size_));
  return true;
}

void ChannelMessage::AttachTransitHandles(std::vector<PlatformHandleInTransit> handles) {
  if (message_type() == kLegacyChannelMessageType) {
    const uint16_t announced = HandleCount();
    // A legacy count is fixed at construction and there is no table to rewrite, so the handles
    // must match it exactly.
    CHECK(announced == 0 ? handles.empty() : handles.size() == announced);
    handles_ = std::move(handles);
    return;
  }
  CHECK(handles.size() <= max_handles_);
  WriteU16At(buffer_, kNumHandlesOffset, static_cast<uint16_t>(handles.size()));
  handles_ = std::move(handles);
  if (max_handles_ == 0) return;
  // Clearing the whole extra header, padding included, removes the constructor's all-ones fill and
  // the values of an earlier attach or of parsed input.
  std::memset(handle_table_.get(), 0, HeaderSize() - kChannelMessageHeaderSize);
  for (size_t i = 0; i < handles_.size(); ++i) {
    const uint64_t value = handles_[i].remote_handle() != kNoRemoteHandle
                               ? handles_[i].remote_handle()
                               : HandleValue(handles_[i].handle());
    std::memcpy(handle_table_.get() + 4 * i, &value, 4);  // the low 32 bits
  }
}

void ChannelMessage::AttachHandles(std::vector<PlatformHandle> handles) {
  std::vector<PlatformHandleInTransit> in_transit;
  in_transit.reserve(handles.size());
  for (PlatformHandle& handle : handles) in_transit.emplace_back(std::move(handle));
  AttachTransitHandles(std::move(in_transit));
}

std::vector<PlatformHandleInTransit> ChannelMessage::DetachHandles() {
  // handles_ is left empty, so AttachedHandleCount() becomes 0 while HandleCount() still reads the
  // old number from the header.
  return std::move(handles_);
}

std::unique_ptr<ChannelMessage> ChannelMessage::Parse(const void* data, uint64_t size,
                                                      HandlePolicy policy,
                                                      HANDLE source_process) {
  if (size < kLegacyChannelMessageHeaderSize || size > kMaxChannelMessageSize) return nullptr;
  const uint32_t num_bytes = ReadU32At(data, kNumBytesOffset);
  if (num_bytes != size) return nullptr;

  const uint16_t message_type = ReadU16At(data, kMessageTypeOffset);
  if (message_type > kNormalChannelMessageType) return nullptr;
  uint64_t header_size = kLegacyChannelMessageHeaderSize;
  uint64_t extra_header_size = 0;
  uint16_t num_handles = ReadU16At(data, kLegacyNumHandlesOffset);
  if (message_type != kLegacyChannelMessageType) {
    header_size = ReadU16At(data, kNumHeaderBytesOffset);
    // A header size of at least 16 that also lies within num_bytes proves the fixed header is
    // present, so num_handles at offset 8 can be read. A 12-byte frame of type 1 fails here
    // whatever header size it announces.
    if (header_size < kChannelMessageHeaderSize || header_size > num_bytes ||
        header_size % 8 != 0) {
      return nullptr;
    }
    extra_header_size = header_size - kChannelMessageHeaderSize;
    num_handles = ReadU16At(data, kNumHandlesOffset);
  }
  // Padding counts as a slot: a sender's 3 slots arrive as 16 bytes and give 4, from which the
  // constructor computes the same header size again. A legacy header gives 0 slots, so a nonzero
  // handle count is refused below.
  const uint64_t max_handles = extra_header_size / 4;
  if (max_handles > kMaxParsedMessageHandles || num_handles > max_handles) return nullptr;
  if (policy == HandlePolicy::kHandlesRefused && num_handles != 0) return nullptr;

  const uint64_t payload_size = size - header_size;
  auto message =
      std::make_unique<ChannelMessage>(payload_size, payload_size, max_handles, message_type);
  const char* bytes = static_cast<const char*>(data);
  if (payload_size > 0) {
    std::memcpy(message->WritablePayload(), bytes + header_size, payload_size);
  }
  if (extra_header_size > 0) {
    std::memcpy(message->buffer_ + kChannelMessageHeaderSize, bytes + kChannelMessageHeaderSize,
                extra_header_size);
  }
  WriteU16At(message->buffer_,
             message_type != kLegacyChannelMessageType ? kNumHandlesOffset
                                                       : kLegacyNumHandlesOffset,
             num_handles);

  std::vector<PlatformHandleInTransit> handles;
  handles.reserve(num_handles);
  for (uint16_t i = 0; i < num_handles; ++i) {
    const uint32_t slot = ReadU32At(data, kChannelMessageHeaderSize + 4 * size_t{i});
    if (IsPseudoHandleValue(slot)) return nullptr;  // taken handles close with `handles`
    // Sign extension rebuilds the full value from the truncated slot: 0xFFFFFFF3 becomes -13.
    const uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(slot)));
    if (source_process != nullptr) {
      std::optional<PlatformHandle> taken =
          PlatformHandleInTransit::TakeHandleFromProcess(value, source_process);
      if (!taken) return nullptr;
      handles.emplace_back(std::move(*taken));
    } else {
      handles.emplace_back(PlatformHandle(
          base::win::ScopedHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)))));
    }
  }
  // The vector holds exactly num_handles entries, which satisfies the count checks of the attach.
  // The slots copied from the input are replaced there by the values the handles have in this
  // process.
  message->AttachTransitHandles(std::move(handles));
  return message;
}

bool GrowPayloadOf(std::unique_ptr<ChannelMessage>* slot, uint64_t new_payload_size) {
  return (*slot)->GrowPayload(new_payload_size);
}

}  // namespace vyro::core
