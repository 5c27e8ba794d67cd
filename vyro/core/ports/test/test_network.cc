/*
 * Runs several nodes in one process and carries the events between them as bytes. Each node's
 * delegate turns outgoing events into serialized buffers queued per (from, to) link, and nothing
 * crosses a link until one of the deliver calls takes a buffer out, reads it back and hands it to
 * the receiving node. Handling it may queue further events, so the caller decides both the order
 * and the moment of all traffic between nodes. Losing a node empties its links before the others
 * are told.
 */
#include "vyro/core/ports/test/test_network.h"

#include <cstring>
#include <sstream>

#include "base/check.h"

namespace vyro::core::ports::test {

// Only the address matters: it tags the message type, which PayloadOf checks before its downcast.
const char TestMessage::kTypeInfo = 0;

TestMessage::TestMessage(std::string payload)
    : UserMessage(&kTypeInfo), payload_(std::move(payload)) {}

TestMessage::~TestMessage() = default;

std::unique_ptr<UserMessageEvent> NewMessage(const std::string& payload,
                                             const std::vector<PortName>& ports) {
  auto event = std::make_unique<UserMessageEvent>(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) event->ports()[i] = ports[i];
  event->AttachMessage(std::make_unique<TestMessage>(payload));
  return event;
}

std::string PayloadOf(const UserMessageEvent& message) {
  if (!message.HasMessage() || message.message()->type_info() != &TestMessage::kTypeInfo)
    return std::string();
  return static_cast<const TestMessage*>(message.message())->payload();
}

// A SplitMix64 step: the result depends on state_ alone, so equal seeds replay the same run.
uint64_t TestRandom::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class TestNetwork::Delegate : public NodeDelegate {
 public:
  Delegate(TestNetwork* network, size_t index) : network_(network), index_(index) {}

  void ForwardEvent(const NodeName& node, ScopedEvent event) override {
    NodeState& self = *network_->nodes_[index_];
    // An event to the node itself is accepted within this call: it skips the links and is not
    // counted in sent.
    if (node == self.name) {
      self.node->AcceptEvent(self.name, std::move(event));
      return;
    }
    // Counted before the checks below, so SentCount includes events dropped for an unknown or lost
    // node.
    ++self.sent[event->type()];
    int to = network_->IndexOf(node);
    // A node nobody knows or that is gone: the event is dropped.
    if (to < 0 || !network_->nodes_[to]->alive) return;
    network_->Send(index_, static_cast<size_t>(to), *event);
  }

  void BroadcastEvent(ScopedEvent event) override {
    ++network_->nodes_[index_]->broadcasts;
    for (size_t to = 0; to < network_->size(); ++to) {
      if (to == index_ || !network_->nodes_[to]->alive) continue;
      ScopedEvent copy = event->CloneForBroadcast();
      CHECK(copy);
      network_->Send(index_, to, *copy);
    }
  }

  void PortStatusChanged(const PortRef& port) override {
    network_->nodes_[index_]->status_changes.push_back(port.name());
  }

 private:
  TestNetwork* const network_;
  const size_t index_;
};

TestNetwork::TestNetwork(size_t num_nodes) {
  for (size_t i = 0; i < num_nodes; ++i) {
    auto state = std::make_unique<NodeState>();
    state->name = NodeName(0x4E4F444500000000ull + i + 1, 0x7E57);
    // The node keeps using this raw pointer, so the delegate comes first. Its index i is valid
    // once the state is pushed, as nodes_ grows in step with i.
    state->delegate = std::make_unique<Delegate>(this, i);
    state->node = std::make_unique<Node>(state->name, state->delegate.get());
    nodes_.push_back(std::move(state));
  }
}

TestNetwork::~TestNetwork() {
  links_.clear();
  // Nodes go while all states and delegates still exist.
  for (auto& state : nodes_) state->node.reset();
}

int TestNetwork::IndexOf(const NodeName& name) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->name == name) return static_cast<int>(i);
  }
  return -1;
}

void TestNetwork::Send(size_t from, size_t to, const PortsEvent& event) {
  std::vector<uint8_t> bytes(event.GetSerializedSize());
  event.Serialize(bytes.data());
  if (event.type() == PortsEvent::Type::kUserMessage) {
    // The body follows the event on the wire.
    std::string payload = PayloadOf(static_cast<const UserMessageEvent&>(event));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  links_[{from, to}].push_back(std::move(bytes));
}

size_t TestNetwork::PendingCount() const {
  size_t count = 0;
  for (const auto& [key, link] : links_) count += link.size();
  return count;
}

size_t TestNetwork::PendingOn(size_t from, size_t to) const {
  auto it = links_.find({from, to});
  return it == links_.end() ? 0 : it->second.size();
}

PortsEvent::Type TestNetwork::PendingType(size_t from, size_t to, size_t index) const {
  const std::vector<uint8_t>& bytes = links_.at({from, to}).at(index);
  // The type is the first four bytes of a serialized event, so a peek needs no deserializing. at()
  // throws when the link or index is absent.
  uint32_t type;
  std::memcpy(&type, bytes.data(), 4);
  return static_cast<PortsEvent::Type>(type);
}

bool TestNetwork::Deliver(size_t from, size_t to, size_t index) {
  auto it = links_.find({from, to});
  if (it == links_.end() || index >= it->second.size()) return false;
  // Taken out of the queue before the node sees it, since AcceptEvent may send and so change the
  // links.
  std::vector<uint8_t> bytes = std::move(it->second[index]);
  it->second.erase(it->second.begin() + static_cast<ptrdiff_t>(index));
  ScopedEvent event = PortsEvent::Deserialize(bytes.data(), bytes.size());
  CHECK(event) << "an event we serialized did not read back";
  if (event->type() == PortsEvent::Type::kUserMessage) {
    // The body has no length of its own: it is whatever follows the event. With an event of n
    // bytes and the body "3:0", n + 3 bytes were queued and the last 3 are the payload.
    size_t used = event->GetSerializedSize();
    std::string payload(bytes.begin() + static_cast<ptrdiff_t>(used), bytes.end());
    static_cast<UserMessageEvent*>(event.get())
        ->AttachMessage(std::make_unique<TestMessage>(std::move(payload)));
  }
  last_result_ = nodes_[to]->node->AcceptEvent(nodes_[from]->name, std::move(event));
  return true;
}

bool TestNetwork::DeliverRandom(TestRandom& random) {
  std::vector<std::pair<size_t, size_t>> busy;
  for (const auto& [key, link] : links_) {
    if (!link.empty()) busy.push_back(key);
  }
  if (busy.empty()) return false;
  // Each busy link is equally likely, however long its queue.
  auto [from, to] = busy[random.Below(busy.size())];
  return Deliver(from, to);
}

void TestNetwork::DeliverAll() {
  // A delivery can refill a link this pass has already visited, so only a full pass without any
  // delivery ends the loop. Nodes that kept answering each other would keep it running.
  bool any = true;
  while (any) {
    any = false;
    for (size_t from = 0; from < size(); ++from) {
      for (size_t to = 0; to < size(); ++to) {
        if (Deliver(from, to)) any = true;
      }
    }
  }
}

void TestNetwork::LoseNode(size_t i) {
  // Marked first, so that whatever the survivors send to the lost node while handling
  // LostConnectionToNode is dropped in ForwardEvent rather than queued on a cleared link.
  nodes_[i]->alive = false;
  for (auto& [key, link] : links_) {
    if (key.first == i || key.second == i) link.clear();
  }
  for (size_t j = 0; j < size(); ++j) {
    if (j != i && nodes_[j]->alive) nodes_[j]->node->LostConnectionToNode(nodes_[i]->name);
  }
}

size_t TestNetwork::SentCount(size_t i, PortsEvent::Type type) const {
  auto it = nodes_[i]->sent.find(type);
  return it == nodes_[i]->sent.end() ? 0 : it->second;
}

bool TestNetwork::CheckPeerPortMaps(std::string* problem) {
  std::ostringstream out;
  for (size_t i = 0; i < size(); ++i) {
    std::string node_problem;
    if (!nodes_[i]->node->CheckPeerPortMapForTesting(&node_problem))
      out << "node " << i << ": " << node_problem;
  }
  *problem = out.str();
  return problem->empty();
}

}  // namespace vyro::core::ports::test
