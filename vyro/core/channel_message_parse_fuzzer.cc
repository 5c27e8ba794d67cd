// ChannelMessage::Parse of bytes a peer chose: it answers a message or null
// and never stops the process.
//
// Input: byte 0 picks the handle rule (bit 0: handles refused, or taken
// out of the peer's process); the rest is the message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vyro/core/channel_message.h"
#include "base/process/process.h"
#include "vyro/core/test/wire_test_util.h"

namespace {

// The peer whose handles the channel takes: one that has ended, so that
// every value makes it through validation to the take, which then answers
// the terminating peer's empty handle. (Values the peer does not have are
// refused before any take when they are pseudo-handle values; the refusal
// of a take that fails is covered by the unit tests.)
const base::Process& Peer() {
  static const base::Process* peer = new base::Process(vyro::core::test::EndedProcess());
  return *peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool take_from_peer = (data[0] & 1) != 0;
  std::unique_ptr<vyro::core::ChannelMessage> message = vyro::core::ChannelMessage::Parse(
      data + 1, size - 1,
      take_from_peer ? vyro::HandlePolicy::kHandlesAllowed : vyro::HandlePolicy::kHandlesRefused,
      take_from_peer ? Peer().Handle() : nullptr);
  if (!message) return 0;
  // What Parse accepted reads back consistently.
  if (message->TotalSize() != size - 1 ||
      message->HeaderSize() + message->PayloadLength() != message->TotalSize() ||
      message->AttachedHandleCount() != message->HandleCount()) {
    __builtin_trap();
  }
  std::vector<vyro::core::PlatformHandleInTransit> handles = message->DetachHandles();
  return 0;
}
