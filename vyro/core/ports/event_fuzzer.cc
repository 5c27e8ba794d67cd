// Arriving port events are bytes from another process. Any byte sequence
// either yields no event or an event that serializes back to the bytes it
// was read from; and a node that accepts such events, aimed at its own
// ports, never stops.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/logging.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"

namespace vyro::core::ports {
namespace {

// Events for this node come straight back, on this thread and with no
// bound, as the node controller hands them back: whatever cycle forged
// events make of the node's ports, the node itself must stop them going
// round. Events for others are dropped.
class LoopbackDelegate : public NodeDelegate {
 public:
  void set_node(Node* node) { node_ = node; }
  void ForwardEvent(const NodeName& node, ScopedEvent event) override {
    if (node == node_->name()) node_->AcceptEvent(node, std::move(event));
  }
  void BroadcastEvent(ScopedEvent) override {}
  void PortStatusChanged(const PortRef&) override {}

 private:
  Node* node_ = nullptr;
};

struct FuzzNode {
  FuzzNode() : node(NodeName(0x4E4F4445, 1), &delegate) {
    delegate.set_node(&node);
    for (int i = 0; i < 4; ++i) {
      PortRef a, b;
      CHECK(node.CreatePortPair(&a, &b) == kPortsOk);
      ports.push_back(a);
      ports.push_back(b);
    }
  }
  LoopbackDelegate delegate;
  Node node;
  std::vector<PortRef> ports;
};

std::unique_ptr<FuzzNode> g_node;
size_t g_inputs = 0;

void CheckRoundTrip(const PortsEvent& event, const uint8_t* data) {
  size_t size = event.GetSerializedSize();
  std::vector<uint8_t> bytes(size);
  event.Serialize(bytes.data());
  // The reserved header word is not read; everything else reads back as it
  // was, except the peer_closed bytes of descriptors (read as "not zero",
  // written as 0 or 1) and the reserved words of a user message.
  CHECK(std::memcmp(bytes.data() + 8, data + 8, 40) == 0);
  std::unique_ptr<PortsEvent> again = PortsEvent::Deserialize(bytes.data(), bytes.size());
  CHECK(again);
  CHECK(again->GetSerializedSize() == size);
  std::vector<uint8_t> bytes_again(size);
  again->Serialize(bytes_again.data());
  CHECK(bytes_again == bytes);
}

}  // namespace
}  // namespace vyro::core::ports

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyro::core::ports;
  // The node's ERROR lines for refused merges would only slow the run.
  static bool quiet = [] {
    base::LoggingStateForTesting state = base::GetLoggingStateForTesting();
    state.min_log_level = base::LOGGING_FATAL;
    base::SetLoggingStateForTesting(state);
    return true;
  }();
  (void)quiet;
  ScopedEvent event = PortsEvent::Deserialize(data, size);
  if (!event) return 0;
  CheckRoundTrip(*event, data);

  // A fresh node now and then, so that what the events leave behind stays
  // small; its peer-port map must still be sound.
  if (!g_node || ++g_inputs % 256 == 0) {
    if (g_node) {
      std::string problem;
      CHECK(g_node->node.CheckPeerPortMapForTesting(&problem)) << problem;
    }
    g_node = std::make_unique<FuzzNode>();
  }
  // Aim most events at a port of the node (chosen by a byte of the name),
  // and some of them at that port's previous peer as their sender.
  uint8_t pick = data[8];
  if (pick & 1) {
    const PortRef& target = g_node->ports[(pick >> 1) % g_node->ports.size()];
    event->set_port_name(target.name());
    if (pick & 0x10) {
      const PortRef& sender = g_node->ports[((pick >> 1) % g_node->ports.size()) ^ 1];
      event->set_from_port(sender.name());
    }
  }
  NodeName from = (pick & 0x20) ? g_node->node.name() : NodeName(data[9] + 1, 0);
  g_node->node.AcceptEvent(from, std::move(event));
  return 0;
}
