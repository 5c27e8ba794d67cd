/*
 * Builds and reads the three messages of the broker pipe. The builders share NewBrokerMessage,
 * which zeroes the payload and writes the type, and then fill in their own fields. On the client's
 * side ReadBrokerMessage passes one read to ParseBrokerMessage, which vouches only for the 8-byte
 * header and the type; the functions that extract a field check the length they need themselves.
 * The host reads its requests straight from the payload with ReadBufferRequest.
 */
#include "vyro/core/broker_messages.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/logging.h"

namespace vyro::core {

namespace {

// Offsets count from the start of the payload, not of the frame. Three fields share offset 8, so
// the type must be known before that word means anything.
constexpr size_t kTypeOffset = 0;
constexpr size_t kNameUnitsOffset = 8;
constexpr size_t kNameOffset = 12;
constexpr size_t kRequestedBytesOffset = 8;
constexpr size_t kGuidHighOffset = 8;
constexpr size_t kGuidLowOffset = 16;

// Copied with memcpy because the address need not be aligned for a 64-bit load.
uint64_t ReadU64At(const void* base, size_t offset) {
  uint64_t value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(value));
  return value;
}

void WriteU64At(void* base, size_t offset, uint64_t value) {
  std::memcpy(static_cast<char*>(base) + offset, &value, sizeof(value));
}

// A broker message of `payload_size` bytes, zeroed, its header written.
std::unique_ptr<ChannelMessage> NewBrokerMessage(BrokerMessageType type, uint64_t payload_size,
                                                 uint64_t max_handles) {
  std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(payload_size, max_handles);
  CHECK(message != nullptr);
  // No builder writes the word at offset 4, and an empty response writes neither guid half; this
  // is what makes them 0 on the wire.
  std::memset(message->WritablePayload(), 0, payload_size);
  WriteU32At(message->WritablePayload(), kTypeOffset, static_cast<uint32_t>(type));
  return message;
}

}  // namespace

std::unique_ptr<ChannelMessage> NewBrokerInitForHandle() {
  // name_units stays 0, which marks the handle form: BrokerInitPipeName finds no name in it.
  return NewBrokerMessage(BrokerMessageType::kBrokerInit, kBrokerInitSize, 1);
}

std::unique_ptr<ChannelMessage> NewBrokerInitForName(std::u16string_view server_name) {
  // Counts UTF-16 units, not bytes: a name of 10 units gives a payload of 12 + 20 = 32 bytes. At
  // 114 units the frame is 16 + 12 + 228 = 256 bytes, all that one client read takes.
  const uint64_t units = server_name.size();
  std::unique_ptr<ChannelMessage> message =
      NewBrokerMessage(BrokerMessageType::kBrokerInit, kBrokerInitSize + 2 * units, 0);
  WriteU32At(message->WritablePayload(), kNameUnitsOffset, static_cast<uint32_t>(units));
  // An empty view may have a null data(), which memcpy must not be given even for 0 bytes.
  if (units > 0) {
    std::memcpy(static_cast<char*>(message->WritablePayload()) + kNameOffset, server_name.data(),
                2 * units);
  }
  return message;
}

std::unique_ptr<ChannelMessage> NewBufferRequest(uint32_t requested_bytes) {
  std::unique_ptr<ChannelMessage> message =
      NewBrokerMessage(BrokerMessageType::kBufferRequest, kBufferRequestSize, 0);
  WriteU32At(message->WritablePayload(), kRequestedBytesOffset, requested_bytes);
  return message;
}

// The slot count follows `guid`, so a caller attaches a section exactly when it passes one.
std::unique_ptr<ChannelMessage> NewBufferResponse(const std::optional<base::RandomToken>& guid) {
  std::unique_ptr<ChannelMessage> message =
      NewBrokerMessage(BrokerMessageType::kBufferResponse, kBufferResponseSize, guid ? 1 : 0);
  if (guid) {
    WriteU64At(message->WritablePayload(), kGuidHighOffset, guid->high());
    WriteU64At(message->WritablePayload(), kGuidLowOffset, guid->low());
  }
  return message;
}

std::unique_ptr<ChannelMessage> ParseBrokerMessage(const void* data, uint64_t size,
                                                   BrokerMessageType expected) {
  std::unique_ptr<ChannelMessage> message =
      ChannelMessage::Parse(data, size, HandlePolicy::kHandlesAllowed, nullptr);
  // Has to come before the type is read, which needs the first four payload bytes.
  if (!message || message->PayloadLength() < kBrokerMessageHeaderSize) {
    LOG(ERROR) << "Invalid broker message";
    return nullptr;  // the handles it adopted are closed with it
  }
  if (ReadU32At(message->PayloadBytes(), kTypeOffset) != static_cast<uint32_t>(expected)) {
    LOG(ERROR) << "Unexpected broker message type";
    return nullptr;
  }
  return message;
}

std::unique_ptr<ChannelMessage> ReadBrokerMessage(HANDLE pipe, BrokerMessageType expected) {
  alignas(8) char buffer[kMaxBrokerMessageSize];
  DWORD bytes_read = 0;
  // A short read is normal. Only `bytes_read` bytes are passed on, so the uninitialised rest of
  // the buffer is never parsed.
  if (!::ReadFile(pipe, buffer, sizeof(buffer), &bytes_read, nullptr)) {
    PLOG(ERROR) << "Error reading broker pipe";
    return nullptr;
  }
  return ParseBrokerMessage(buffer, bytes_read, expected);
}

bool TakeSingleHandle(ChannelMessage* message, PlatformHandle* handle) {
  // Detached before the count is checked, so on a refusal the handles close with this vector.
  // `*handle` is then left as it was.
  std::vector<PlatformHandleInTransit> handles = message->DetachHandles();
  if (message->HandleCount() != 1) return false;
  CHECK(!handles.empty());
  *handle = handles.front().ExtractLocalHandle();
  return true;
}

std::optional<std::u16string> BrokerInitPipeName(const ChannelMessage& message) {
  const uint64_t size = message.PayloadLength();
  // Parsing guarantees 8 bytes only, and name_units occupies bytes 8 to 11.
  if (size < kBrokerInitSize) return std::nullopt;
  const uint32_t units = ReadU32At(message.PayloadBytes(), kNameUnitsOffset);
  // The sum is done in 64 bits. In 32 bits a name_units of 0x80000000 would double to 0 and match
  // a bare 12-byte payload, and the copy below would run far past its end.
  if (units == 0 || size != kBrokerInitSize + 2 * uint64_t{units}) return std::nullopt;
  std::u16string name(units, u'\0');
  std::memcpy(name.data(), static_cast<const char*>(message.PayloadBytes()) + kNameOffset,
              2 * uint64_t{units});
  return name;
}

std::optional<uint32_t> ReadBufferRequest(const void* payload, uint64_t payload_size) {
  // Comes first because the reads below reach up to byte 11.
  if (payload_size != kBufferRequestSize) return std::nullopt;
  if (ReadU32At(payload, kTypeOffset) != static_cast<uint32_t>(BrokerMessageType::kBufferRequest)) {
    return std::nullopt;
  }
  return ReadU32At(payload, kRequestedBytesOffset);
}

std::optional<base::RandomToken> BufferResponseGuid(const ChannelMessage& message) {
  // Longer payloads are accepted here, unlike in a request; only the first 24 bytes are read.
  if (message.PayloadLength() < kBufferResponseSize) return std::nullopt;
  return base::RandomToken::FromHalves(ReadU64At(message.PayloadBytes(), kGuidHighOffset),
                                       ReadU64At(message.PayloadBytes(), kGuidLowOffset));
}

}  // namespace vyro::core
