// The node channel's reader fed, through the channel's read path, a stream
// of messages a peer chose: every message is dispatched, ignored or refused
// as malformed, and nothing stops the process.
//
// Input: byte 0 seeds the cut points, the rest is the stream of framed
// messages. Handles are taken out of a peer process that has ended, so every
// handle slot that passes the channel's checks arrives as an empty handle.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/process/process.h"
#include "base/task/io_thread.h"
#include "vyro/core/node_channel.h"
#include "vyro/core/test/memory_channel.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/public/cpp/platform/platform_channel.h"

namespace {

using vyro::core::ChannelMessage;
using vyro::core::NodeChannel;
using vyro::core::ports::NodeName;
using vyro::core::ports::PortName;

// Touches everything a handler is given.
class CountingDelegate : public vyro::core::NodeChannelDelegate {
 public:
  void HandleAcceptInvitee(const NodeName&, const NodeName& a, const NodeName& b) override {
    Count(a.v1 ^ b.v2);
  }
  void HandleAcceptInvitation(const NodeName&, const NodeName& a, const NodeName& b) override {
    Count(a.v2 ^ b.v1);
  }
  void HandleAddBrokerClient(const NodeName&, const NodeName& a, base::Process) override {
    Count(a.v1);
  }
  void HandleBrokerClientAdded(const NodeName&, const NodeName& a, vyro::PlatformHandle) override {
    Count(a.v2);
  }
  void HandleAcceptBrokerClient(const NodeName&, const NodeName& a, vyro::PlatformHandle,
                                uint64_t capabilities) override {
    Count(a.v1 ^ capabilities);
  }
  void HandleEventMessage(const NodeName&, std::unique_ptr<ChannelMessage> message) override {
    Touch(*message);
  }
  void HandleRequestPortMerge(const NodeName&, const PortName& port,
                              const std::string& name) override {
    Count(port.v1 ^ name.size() ^ static_cast<uint8_t>(name.back()));
  }
  void HandleRequestIntroduction(const NodeName&, const NodeName& a) override { Count(a.v1); }
  void HandleIntroduce(const NodeName&, const NodeName& a, vyro::PlatformHandle,
                       uint64_t capabilities) override {
    Count(a.v2 ^ capabilities);
  }
  void HandleBroadcast(const NodeName&, std::unique_ptr<ChannelMessage> message) override {
    Touch(*message);
  }
  void HandleRelayEventMessage(const NodeName&, HANDLE, const NodeName& a,
                               std::unique_ptr<ChannelMessage> message) override {
    Count(a.v1);
    Touch(*message);
  }
  void HandleEventMessageFromRelay(const NodeName&, const NodeName& a,
                                   std::unique_ptr<ChannelMessage> message) override {
    Count(a.v2);
    Touch(*message);
  }
  void HandleAcceptPeer(const NodeName&, const NodeName& a, const NodeName& b,
                        const PortName& port) override {
    Count(a.v1 ^ b.v1 ^ port.v2);
  }
  void OnChannelError(const NodeName&, NodeChannel*) override { Count(1); }

 private:
  void Count(uint64_t value) { sum_ += value; }
  void Touch(const ChannelMessage& message) {
    const uint8_t* bytes = static_cast<const uint8_t*>(message.PayloadBytes());
    for (uint64_t i = 0; i < message.PayloadLength(); ++i) sum_ += bytes[i];
  }
  uint64_t sum_ = 0;
};

struct Reader {
  Reader() : io_thread("Vyro IPC") {
    io_thread.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0));
    vyro::PlatformChannel pair;
    channel = NodeChannel::Create(&delegate, vyro::ConnectionParams(pair.TakeLocalEndpoint()),
                                  vyro::HandlePolicy::kHandlesAllowed, io_thread.task_runner(),
                                  vyro::core::ProcessErrorCallback());
    channel->SetPeerProcess(peer.Duplicate());
  }
  base::Thread io_thread;
  CountingDelegate delegate;
  // The peer whose handles the channels take: one that has ended, so that
  // every value that passes validation reaches the take, which then gives
  // the terminating peer's empty handle.
  const base::Process peer = vyro::core::test::EndedProcess();
  base::RefPtr<NodeChannel> channel;
};

Reader& TheReader() {
  static Reader* reader = new Reader();
  return *reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Reader& reader = TheReader();
  uint32_t cut_state = data[0] * 2654435761u + 1;
  data += 1;
  size -= 1;

  // The channel's read path, with the node channel as its delegate.
  base::RefPtr<vyro::core::test::MemoryChannel> channel =
      base::MakeRefCounted<vyro::core::test::MemoryChannel>(reader.channel.get(),
                                                            vyro::HandlePolicy::kHandlesAllowed);
  channel->SetPeerProcess(reader.peer.Duplicate());
  uint64_t asked = 0;
  size_t at = 0;
  while (at < size) {
    cut_state = cut_state * 1103515245u + 12345u;
    uint64_t piece = 1 + (cut_state >> 16) % 97;
    const uint64_t limit = asked == 0 ? vyro::core::Channel::kReadBufferSize : asked;
    if (piece > limit) piece = limit;
    if (piece > size - at) piece = size - at;
    if (!channel->Feed(data + at, piece)) break;
    at += piece;
    asked = channel->next_read_size;
  }
  channel->ShutDown();
  return 0;
}
