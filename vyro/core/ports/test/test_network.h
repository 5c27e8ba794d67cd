// A small network of ports nodes for tests. Each node's delegate serializes
// every event bound for another node through the real wire format into a
// queue per link (from, to); the test then delivers them in the order it
// chooses (front of a link, out of order within a link, or seeded-random
// links), loses a node, or moves ports by sending them in messages. Events
// a node sends itself are accepted at once, on the calling thread, as the
// node controller does.
#ifndef VYRO_CORE_PORTS_TEST_TEST_NETWORK_H_
#define VYRO_CORE_PORTS_TEST_TEST_NETWORK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/ports/user_message.h"

namespace vyro::core::ports::test {

// A message body: a payload, carried on the wire after the event.
class TestMessage : public UserMessage {
 public:
  static const char kTypeInfo;
  explicit TestMessage(std::string payload);
  ~TestMessage() override;

  const std::string& payload() const { return payload_; }
  // When false the message refuses to leave its node.
  void set_routable(bool routable) { routable_ = routable; }

  bool NotifyWillBeRoutedExternally() override { return routable_; }
  size_t SerializedPayloadSize() const override { return payload_.size(); }

 private:
  std::string payload_;
  bool routable_ = true;
};

// A user message with `payload` that carries `ports`.
std::unique_ptr<UserMessageEvent> NewMessage(const std::string& payload,
                                             const std::vector<PortName>& ports = {});
// The payload of a message made by NewMessage (or rebuilt from the wire).
std::string PayloadOf(const UserMessageEvent& message);

// SplitMix64, for seeded choices in tests.
class TestRandom {
 public:
  explicit TestRandom(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // In [0, n); n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

class TestNetwork {
 public:
  explicit TestNetwork(size_t num_nodes);
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;
  ~TestNetwork();

  size_t size() const { return nodes_.size(); }
  Node& node(size_t i) { return *nodes_[i]->node; }
  const NodeName& name(size_t i) const { return nodes_[i]->name; }
  bool alive(size_t i) const { return nodes_[i]->alive; }

  // Events waiting on all links, and on one.
  size_t PendingCount() const;
  size_t PendingOn(size_t from, size_t to) const;
  // The type of the event at `index` on a link.
  PortsEvent::Type PendingType(size_t from, size_t to, size_t index) const;
  // Delivers the event at `index` of the link (0: its front); false when
  // there is none. The result of Node::AcceptEvent is last_result().
  bool Deliver(size_t from, size_t to, size_t index = 0);
  // Delivers the front of a random non-empty link; false when all are
  // empty.
  bool DeliverRandom(TestRandom& random);
  // Delivers until every link is empty, links in turn.
  void DeliverAll();
  int last_result() const { return last_result_; }

  // The node's channel broke: its queues go, every other live node loses
  // it, and events for it are dropped from now on.
  void LoseNode(size_t i);

  // Ports whose status changed on node i, in order, since the last clear.
  std::vector<PortName>& status_changes(size_t i) { return nodes_[i]->status_changes; }
  // Events of each type node i handed to its delegate for another node.
  size_t SentCount(size_t i, PortsEvent::Type type) const;
  size_t BroadcastCount(size_t i) const { return nodes_[i]->broadcasts; }

  // Whether every live node's peer-port map holds its invariant.
  bool CheckPeerPortMaps(std::string* problem);

 private:
  class Delegate;
  struct NodeState {
    NodeName name;
    std::unique_ptr<Delegate> delegate;
    std::unique_ptr<Node> node;
    bool alive = true;
    std::vector<PortName> status_changes;
    std::map<PortsEvent::Type, size_t> sent;
    size_t broadcasts = 0;
  };
  using Link = std::deque<std::vector<uint8_t>>;

  int IndexOf(const NodeName& name) const;
  void Send(size_t from, size_t to, const PortsEvent& event);

  std::vector<std::unique_ptr<NodeState>> nodes_;
  std::map<std::pair<size_t, size_t>, Link> links_;
  int last_result_ = kPortsOk;
};

}  // namespace vyro::core::ports::test

#endif  // VYRO_CORE_PORTS_TEST_TEST_NETWORK_H_
