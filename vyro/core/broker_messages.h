// The messages of the broker pipe: the synchronous pipe between an invited
// process (the broker client) and its inviter (the broker host).
//
// Each is a ChannelMessage with a normal header whose payload begins with
// {u32 type, u32 zero}; offsets are from the start of the payload, integers
// little-endian:
//
//   type 0 kBrokerInit      12 + 2n  8: u32 name_units n; 12: n UTF-16 units
//                                    of a pipe server name, no terminator.
//                                    One handle (the node channel's pipe)
//                                    with n = 0, or none with n >= 1.
//   type 1 kBufferRequest   12       8: u32 requested_bytes. No handle.
//   type 2 kBufferResponse  24       8: u64 region guid, high half;
//                                    16: u64 low half. One section handle,
//                                    or none with both words 0.
//
// The client reads a whole message with one read of kMaxBrokerMessageSize
// bytes: the pipe is byte-mode, and the protocol is one request and one
// answer at a time, each no larger than that, so one read returns exactly
// one message. Everything here except the builders reads bytes that came
// from another process and refuses what does not fit.
#ifndef VYRO_CORE_BROKER_MESSAGES_H_
#define VYRO_CORE_BROKER_MESSAGES_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/random_token.h"
#include "vyro/core/channel_message.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

enum class BrokerMessageType : uint32_t {
  kBrokerInit = 0,
  kBufferRequest = 1,
  kBufferResponse = 2,
};

// The largest broker message the client reads, headers and handle table
// included.
inline constexpr uint64_t kMaxBrokerMessageSize = 256;

inline constexpr uint64_t kBrokerMessageHeaderSize = 8;
inline constexpr uint64_t kBrokerInitSize = 12;  // without the name
inline constexpr uint64_t kBufferRequestSize = 12;
inline constexpr uint64_t kBufferResponseSize = 24;

// The longest pipe name a kBrokerInit can carry and still fit the client's
// single read: (256 - 16 - 12) / 2.
inline constexpr uint64_t kMaxBrokerInitNameUnits =
    (kMaxBrokerMessageSize - kChannelMessageHeaderSize - kBrokerInitSize) / 2;

// Builders. The handle of a kBrokerInit or kBufferResponse is attached by
// the caller into the one slot these reserve.
std::unique_ptr<ChannelMessage> NewBrokerInitForHandle();
std::unique_ptr<ChannelMessage> NewBrokerInitForName(std::u16string_view server_name);
std::unique_ptr<ChannelMessage> NewBufferRequest(uint32_t requested_bytes);
// With `guid` a response with one handle slot and the guid's halves; without
// it the empty answer: no slot, both words 0.
std::unique_ptr<ChannelMessage> NewBufferResponse(const std::optional<base::RandomToken>& guid);

// The broker message framed in `data`: parsed with handles allowed and
// adopted as this process's own (the host moved them in), no process to take
// them from. Null, after an ERROR line, when the bytes are no message or its
// payload is shorter than the 8-byte header ("Invalid broker message"), or
// when its type is not `expected` ("Unexpected broker message type"); the
// handles of a refused message are closed, so no part of it is ever used.
std::unique_ptr<ChannelMessage> ParseBrokerMessage(const void* data, uint64_t size,
                                                   BrokerMessageType expected);

// One blocking read of up to kMaxBrokerMessageSize bytes from `pipe`, then
// ParseBrokerMessage. Null, after "Error reading broker pipe" with the
// system's error text at ERROR, when the read fails (the other end has gone,
// say).
std::unique_ptr<ChannelMessage> ReadBrokerMessage(HANDLE pipe, BrokerMessageType expected);

// The one handle of `message`: false unless the header announces exactly one
// handle. The message's handles are detached either way.
bool TakeSingleHandle(ChannelMessage* message, PlatformHandle* handle);

// The pipe name of a kBrokerInit of the name form: its payload must be
// exactly 12 + 2 x name_units bytes with name_units at least 1. Nothing
// otherwise.
std::optional<std::u16string> BrokerInitPipeName(const ChannelMessage& message);

// The size a host reads from a payload that arrived on the broker pipe: only
// a payload of exactly 12 bytes whose type is kBufferRequest is a request.
std::optional<uint32_t> ReadBufferRequest(const void* payload, uint64_t payload_size);

// The region guid of a kBufferResponse: its payload must be at least 24
// bytes and the guid not 0, 0.
std::optional<base::RandomToken> BufferResponseGuid(const ChannelMessage& message);

}  // namespace vyro::core

#endif  // VYRO_CORE_BROKER_MESSAGES_H_
