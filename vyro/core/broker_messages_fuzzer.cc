// Broker messages as the client and the host read them, from bytes the other
// process chose: each is used whole or refused, and nothing stops the
// process.
//
// Input: byte 0 picks the type the client expects (modulo 3); the rest is
// one framed message as a single read of the broker pipe returns it (at
// most 256 bytes), whose payload the host also reads as a request. The
// client adopts handle values as its own (the host moved them in), so each
// slot value other than 0 and the pseudo-handle values is replaced by a
// fresh handle of this process before the read: an adopted value must be
// one the message may close.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyro/core/broker_messages.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/platform_handle_in_transit.h"

namespace {

using vyro::core::BrokerMessageType;
using vyro::core::ChannelMessage;

// Replaces the usable slot values of a normal frame with fresh events; the
// events made are listed in `made`.
void GiveSlotsRealHandles(char* frame, size_t size, std::vector<HANDLE>* made) {
  if (size < vyro::core::kChannelMessageHeaderSize) return;
  if (vyro::core::ReadU16At(frame, vyro::core::kMessageTypeOffset) == 0) return;
  const uint64_t header = vyro::core::ReadU16At(frame, vyro::core::kNumHeaderBytesOffset);
  if (header < vyro::core::kChannelMessageHeaderSize || header > size) return;
  const uint64_t slots = std::min<uint64_t>(
      {vyro::core::ReadU16At(frame, vyro::core::kNumHandlesOffset),
       (header - vyro::core::kChannelMessageHeaderSize) / 4, vyro::core::kMaxParsedMessageHandles});
  for (uint64_t i = 0; i < slots; ++i) {
    const size_t offset = vyro::core::kChannelMessageHeaderSize + 4 * i;
    const uint32_t value = vyro::core::ReadU32At(frame, offset);
    if (value == 0 || vyro::core::IsPseudoHandleValue(value)) continue;
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    made->push_back(event);
    vyro::core::WriteU32At(frame, offset,
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto expected = static_cast<BrokerMessageType>(data[0] % 3);
  const size_t frame_size = std::min<size_t>(size - 1, vyro::core::kMaxBrokerMessageSize);
  alignas(8) char frame[vyro::core::kMaxBrokerMessageSize];
  std::memcpy(frame, data + 1, frame_size);
  std::vector<HANDLE> made;
  GiveSlotsRealHandles(frame, frame_size, &made);

  std::unique_ptr<ChannelMessage> message =
      vyro::core::ParseBrokerMessage(frame, frame_size, expected);
  if (message) {
    if (message->PayloadLength() < vyro::core::kBrokerMessageHeaderSize) __builtin_trap();
    std::optional<std::u16string> name = vyro::core::BrokerInitPipeName(*message);
    if (name && (name->empty() || vyro::core::kBrokerInitSize + 2 * name->size() !=
                                      message->PayloadLength())) {
      __builtin_trap();
    }
    std::optional<base::RandomToken> guid = vyro::core::BufferResponseGuid(*message);
    if (guid && guid->is_empty()) __builtin_trap();
    vyro::PlatformHandle handle;
    vyro::core::TakeSingleHandle(message.get(), &handle);
  }
  message.reset();

  if (frame_size > vyro::core::kChannelMessageHeaderSize) {
    vyro::core::ReadBufferRequest(frame + vyro::core::kChannelMessageHeaderSize,
                                  frame_size - vyro::core::kChannelMessageHeaderSize);
  }
  // Events that no message adopted are still ours.
  for (HANDLE event : made) {
    DWORD flags = 0;
    if (::GetHandleInformation(event, &flags)) ::CloseHandle(event);
  }
  return 0;
}
