// A fixture over a TestNetwork with helpers for the usual steps; after every
// test each live node's peer-port map must hold its invariant.
#ifndef VYRO_CORE_PORTS_TEST_PORTS_TEST_H_
#define VYRO_CORE_PORTS_TEST_PORTS_TEST_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/ports/port_locker.h"
#include "vyro/core/ports/test/test_network.h"

namespace vyro::core::ports::test {

class PortsTest : public testing::Test {
 protected:
  void SetUpNetwork(size_t num_nodes) { network_ = std::make_unique<TestNetwork>(num_nodes); }
  void TearDown() override {
    if (!network_) return;
    std::string problem;
    EXPECT_TRUE(network_->CheckPeerPortMaps(&problem)) << problem;
  }

  TestNetwork& net() { return *network_; }
  Node& node(size_t i) { return network_->node(i); }

  // A pipe whose ends live on nodes i and j (for i != j, made the way an
  // invitation joins two nodes: a merge of two fresh pairs).
  std::pair<PortRef, PortRef> MakePipe(size_t i, size_t j) {
    PortRef a0, a1;
    EXPECT_EQ(node(i).CreatePortPair(&a0, &a1), kPortsOk);
    if (i == j) return {a0, a1};
    PortRef b0, b1;
    EXPECT_EQ(node(j).CreatePortPair(&b0, &b1), kPortsOk);
    {
      SinglePortLocker locker(&b1);
      locker.port()->merge_pending = true;
    }
    EXPECT_EQ(node(i).MergePorts(a1, net().name(j), b1.name()), kPortsOk);
    net().DeliverAll();
    return {a0, b0};
  }

  int Send(size_t i, const PortRef& port, const std::string& payload,
           const std::vector<PortName>& carried = {}) {
    return node(i).SendUserMessage(port, NewMessage(payload, carried));
  }

  // The next message's payload, "" when none is there, or "error <code>".
  std::string Read(size_t i, const PortRef& port,
                   std::unique_ptr<UserMessageEvent>* message_out = nullptr) {
    std::unique_ptr<UserMessageEvent> message;
    int rv = node(i).TakeNextMessage(port, &message);
    if (rv != kPortsOk) return "error " + std::to_string(rv);
    if (!message) return "";
    std::string payload = PayloadOf(*message);
    if (message_out) *message_out = std::move(message);
    return payload;
  }

  PortStatus Status(size_t i, const PortRef& port) {
    PortStatus status;
    EXPECT_EQ(node(i).GetPortStatus(port, &status), kPortsOk);
    return status;
  }

  static PortState StateOf(const PortRef& port) {
    SinglePortLocker locker(&port);
    return locker.port()->state;
  }

  bool IsOnNode(size_t i, const PortName& name) {
    PortRef found;
    return node(i).FindPort(name, &found) == kPortsOk;
  }

  std::unique_ptr<TestNetwork> network_;
};

}  // namespace vyro::core::ports::test

#endif  // VYRO_CORE_PORTS_TEST_PORTS_TEST_H_
