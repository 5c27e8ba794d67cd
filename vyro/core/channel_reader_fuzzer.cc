// The channel's read path fed bytes a peer chose, cut at points it chose:
// nothing may stop the process, whatever the bytes and the cuts.
//
// Input: byte 0 picks the channel's handle rule (bit 0: handles refused, or
// taken out of a peer process), byte 1 seeds the cut points, the rest is
// the stream. Each read delivers at most what the channel asks for.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/process/process.h"
#include "vyro/core/channel.h"
#include "vyro/core/test/memory_channel.h"
#include "vyro/core/test/wire_test_util.h"

namespace {

using vyro::HandlePolicy;
using vyro::PlatformHandle;
using vyro::core::ChannelDelegate;
using vyro::core::ChannelError;

class CountingDelegate : public ChannelDelegate {
 public:
  void OnMessageRead(const void* payload, uint64_t payload_size,
                     std::vector<PlatformHandle> handles) override {
    // Touch every byte the channel says it delivers.
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    for (uint64_t i = 0; i < payload_size; ++i) checksum_ += bytes[i];
    handles_ += handles.size();
  }
  void OnChannelFailed(ChannelError) override {}

 private:
  uint64_t checksum_ = 0;
  uint64_t handles_ = 0;
};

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
  if (size < 2) return 0;
  const bool take_from_peer = (data[0] & 1) != 0;
  uint32_t cut_state = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;

  CountingDelegate delegate;
  base::RefPtr<vyro::core::test::MemoryChannel> channel =
      base::MakeRefCounted<vyro::core::test::MemoryChannel>(
          &delegate, take_from_peer ? HandlePolicy::kHandlesAllowed
                                    : HandlePolicy::kHandlesRefused);
  if (take_from_peer) channel->SetPeerProcess(Peer().Duplicate());

  uint64_t asked = 0;  // 0: the normal read size
  size_t at = 0;
  while (at < size) {
    cut_state = cut_state * 1103515245u + 12345u;
    uint64_t piece = 1 + (cut_state >> 16) % 97;
    const uint64_t limit = asked == 0 ? vyro::core::Channel::kReadBufferSize : asked;
    if (piece > limit) piece = limit;
    if (piece > size - at) piece = size - at;
    if (!channel->Feed(data + at, piece)) break;  // malformed: the peer is dropped
    at += piece;
    asked = channel->next_read_size;
  }
  channel->ShutDown();
  return 0;
}
