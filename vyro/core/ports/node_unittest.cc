#include "vyro/core/ports/node.h"

#include <sstream>
#include <string>
#include <vector>

#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"
#include "vyro/core/ports/test/ports_test.h"

namespace vyro::core::ports {
namespace {

using test::NewMessage;
using test::PortsTest;

const std::string kPeerClosed = "error " + std::to_string(kPortsErrorPeerClosed);

// Port lifecycle.

TEST_F(PortsTest, PortPairPointsAtItselfAndReportsBothEnds) {
  SetUpNetwork(1);
  PortRef a, b;
  ASSERT_EQ(node(0).CreatePortPair(&a, &b), kPortsOk);
  for (auto [port, other] : {std::pair{a, b}, std::pair{b, a}}) {
    SinglePortLocker locker(&port);
    EXPECT_EQ(locker.port()->state, PortState::kReceiving);
    EXPECT_EQ(locker.port()->peer_node, net().name(0));
    EXPECT_EQ(locker.port()->peer_port, other.name());
    EXPECT_EQ(locker.port()->prev_node, net().name(0));
    EXPECT_EQ(locker.port()->prev_port, other.name());
  }
  ASSERT_EQ(net().status_changes(0).size(), 2u);
  EXPECT_EQ(net().status_changes(0)[0], a.name());
  EXPECT_EQ(net().status_changes(0)[1], b.name());
  EXPECT_TRUE(node(0).CanShutDownCleanly());
}

TEST_F(PortsTest, ClosingTwiceAndClosingAnUninitializedPort) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  PortRef again = a;
  ASSERT_EQ(node(0).ClosePort(a), kPortsOk);
  EXPECT_EQ(node(0).ClosePort(again), kPortsErrorUnexpectedState);
  EXPECT_EQ(net().SentCount(0, PortsEvent::Type::kPeerClosed), 1u);
  net().DeliverAll();
  EXPECT_TRUE(Status(1, b).peer_closed);
  EXPECT_EQ(Read(1, b), kPeerClosed);

  PortRef lone;
  ASSERT_EQ(node(0).CreateUninitializedPort(&lone), kPortsOk);
  size_t before = node(0).PortCountForTesting();
  EXPECT_EQ(node(0).ClosePort(lone), kPortsOk);
  EXPECT_EQ(node(0).PortCountForTesting(), before - 1);
  EXPECT_EQ(net().PendingCount(), 0u);
}

TEST_F(PortsTest, ClosingAPortClosesThePortsItsUnreadMessagesCarry) {
  SetUpNetwork(1);
  auto [a, b] = MakePipe(0, 0);
  auto [c, d] = MakePipe(0, 0);
  ASSERT_EQ(Send(0, a, "carries c", {c.name()}), kPortsOk);
  net().status_changes(0).clear();
  ASSERT_EQ(node(0).ClosePort(b), kPortsOk);
  EXPECT_FALSE(IsOnNode(0, c.name()));
  EXPECT_TRUE(Status(0, d).peer_closed);
  // a heard of its peer's closure before d heard of c's.
  ASSERT_EQ(net().status_changes(0).size(), 2u);
  EXPECT_EQ(net().status_changes(0)[0], a.name());
  EXPECT_EQ(net().status_changes(0)[1], d.name());
}

TEST_F(PortsTest, UserDataOnClosedPortIsRefused) {
  SetUpNetwork(1);
  auto [a, b] = MakePipe(0, 0);
  ASSERT_EQ(node(0).ClosePort(a), kPortsOk);
  base::RefPtr<UserData> data = base::MakeRefCounted<UserData>();
  EXPECT_EQ(node(0).SetUserData(a, data), kPortsErrorUnexpectedState);
  EXPECT_TRUE(data->HasOneRef());
  base::RefPtr<UserData> out;
  EXPECT_EQ(node(0).GetUserData(a, &out), kPortsErrorUnexpectedState);
  EXPECT_EQ(node(0).SetUserData(b, data), kPortsOk);
  EXPECT_EQ(node(0).GetUserData(b, &out), kPortsOk);
  EXPECT_EQ(out, data);
}

TEST_F(PortsTest, CanShutDownCleanlyWaitsForProxies) {
  SetUpNetwork(2);
  auto [x, y] = MakePipe(0, 1);
  EXPECT_TRUE(node(0).CanShutDownCleanly());
  auto [a, b] = MakePipe(0, 0);
  ASSERT_EQ(Send(0, x, "carries b", {b.name()}), kPortsOk);
  EXPECT_EQ(StateOf(b), PortState::kBuffering);
  EXPECT_FALSE(node(0).CanShutDownCleanly());
  net().DeliverAll();
  EXPECT_TRUE(node(0).CanShutDownCleanly());
  EXPECT_TRUE(node(1).CanShutDownCleanly());
}

// User messages.

TEST_F(PortsTest, MessagesAreNumberedAndReadInOrderWhateverTheArrival) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  net().status_changes(1).clear();
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(Send(0, a, text), kPortsOk);
  EXPECT_EQ(Status(0, a).unacknowledged_message_count, 3u);
  ASSERT_EQ(net().PendingOn(0, 1), 3u);
  // Arrival 2, 3, 1: the control order holds 2 and 3 back at the port
  // until 1 is there; nothing is reported before.
  ASSERT_TRUE(net().Deliver(0, 1, 1));
  ASSERT_TRUE(net().Deliver(0, 1, 1));
  EXPECT_TRUE(net().status_changes(1).empty());
  EXPECT_FALSE(Status(1, b).has_messages);
  ASSERT_TRUE(net().Deliver(0, 1, 0));
  EXPECT_FALSE(net().status_changes(1).empty());
  EXPECT_TRUE(Status(1, b).has_messages);
  EXPECT_EQ(Read(1, b), "one");
  EXPECT_EQ(Read(1, b), "two");
  EXPECT_EQ(Read(1, b), "three");
  EXPECT_EQ(Read(1, b), "");
}

TEST_F(PortsTest, ReadsContinueAfterThePeerClosedUpToItsLastMessage) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  ASSERT_EQ(Send(0, a, "one"), kPortsOk);
  ASSERT_EQ(Send(0, a, "two"), kPortsOk);
  ASSERT_EQ(node(0).ClosePort(a), kPortsOk);
  net().DeliverAll();
  PortStatus status = Status(1, b);
  EXPECT_TRUE(status.peer_closed);
  EXPECT_TRUE(status.receiving_messages);
  EXPECT_EQ(Status(1, b).unacknowledged_message_count, 0u);
  EXPECT_EQ(Read(1, b), "one");
  EXPECT_EQ(Read(1, b), "two");
  EXPECT_EQ(Read(1, b), kPeerClosed);
  EXPECT_EQ(Send(1, b, "late"), kPortsErrorPeerClosed);
}

TEST_F(PortsTest, RefusedSendsCloseTheOtherCarriedPorts) {
  SetUpNetwork(1);
  auto [a, b] = MakePipe(0, 0);
  auto [c, d] = MakePipe(0, 0);
  uint64_t next_seq;
  {
    SinglePortLocker locker(&a);
    next_seq = locker.port()->next_seq_to_send;
  }
  EXPECT_EQ(Send(0, a, "carries the peer", {c.name(), b.name()}), kPortsErrorCannotSendPeer);
  {
    SinglePortLocker locker(&a);
    EXPECT_EQ(locker.port()->next_seq_to_send, next_seq);
  }
  // Every carried port but the sender is closed, the peer among them.
  EXPECT_FALSE(IsOnNode(0, c.name()));
  EXPECT_FALSE(IsOnNode(0, b.name()));
  EXPECT_TRUE(Status(0, d).peer_closed);

  auto [e, f] = MakePipe(0, 0);
  EXPECT_EQ(Send(0, e, "carries itself", {e.name()}), kPortsErrorCannotSendSelf);
  EXPECT_TRUE(IsOnNode(0, e.name()));

  // A body that refuses to leave the node.
  SetUpNetwork(2);
  auto [x, y] = MakePipe(0, 1);
  auto message = NewMessage("stays");
  static_cast<test::TestMessage*>(message->message())->set_routable(false);
  base::test::ScopedStderrCapture capture;
  EXPECT_EQ(node(0).SendUserMessage(x, std::move(message)), kPortsErrorUnexpectedState);
  EXPECT_NE(capture.Text().find("NotifyWillBeRoutedExternally failed unexpectedly."),
            std::string::npos);
}

TEST_F(PortsTest, CarriedPortsLeavingTheNodeBecomeProxies) {
  SetUpNetwork(2);
  auto [x, y] = MakePipe(0, 1);
  auto [a, b] = MakePipe(0, 0);
  auto [c, d] = MakePipe(0, 0);
  net().status_changes(0).clear();
  ASSERT_EQ(Send(0, x, "carries b and d", {b.name(), d.name()}), kPortsOk);
  EXPECT_EQ(StateOf(b), PortState::kBuffering);
  EXPECT_EQ(StateOf(d), PortState::kBuffering);
  // The peers a and c (local) learnt their new previous peers at once and
  // heard that their peers are now remote.
  {
    SinglePortLocker locker(&a);
    EXPECT_EQ(locker.port()->prev_node, net().name(1));
  }
  EXPECT_EQ(net().status_changes(0), (std::vector<PortName>{a.name(), c.name()}));

  net().DeliverAll();
  std::unique_ptr<UserMessageEvent> message;
  ASSERT_EQ(Read(1, y, &message), "carries b and d");
  ASSERT_EQ(message->num_ports(), 2u);
  PortRef moved_b, moved_d;
  ASSERT_EQ(node(1).FindPort(message->ports()[0], &moved_b), kPortsOk);
  ASSERT_EQ(node(1).FindPort(message->ports()[1], &moved_d), kPortsOk);
  EXPECT_FALSE(IsOnNode(0, b.name()));
  EXPECT_FALSE(IsOnNode(0, d.name()));
  ASSERT_EQ(Send(0, a, "to b"), kPortsOk);
  ASSERT_EQ(Send(1, moved_d, "to c"), kPortsOk);
  net().DeliverAll();
  EXPECT_EQ(Read(1, moved_b), "to b");
  EXPECT_EQ(Read(0, c), "to c");
}

// A send locks the sending port with every carried one; a message carrying
// more ports than the usual few goes as well as one carrying one, whether
// it stays on the node or leaves it.
TEST_F(PortsTest, AMessageCarryingManyPortsArrivesWithEveryOne) {
  constexpr size_t kCarried = 9;
  for (size_t target : {0, 1}) {
    SCOPED_TRACE(target == 0 ? "local" : "remote");
    SetUpNetwork(2);
    auto [x, y] = MakePipe(0, target);
    std::vector<PortRef> kept;
    std::vector<PortName> carried;
    for (size_t i = 0; i < kCarried; ++i) {
      auto [near_end, far_end] = MakePipe(0, 0);
      kept.push_back(near_end);
      carried.push_back(far_end.name());
    }
    ASSERT_EQ(Send(0, x, "many", carried), kPortsOk);
    net().DeliverAll();
    std::unique_ptr<UserMessageEvent> message;
    ASSERT_EQ(Read(target, y, &message), "many");
    ASSERT_EQ(message->num_ports(), kCarried);
    for (size_t i = 0; i < kCarried; ++i) {
      SCOPED_TRACE(i);
      PortRef arrived;
      ASSERT_EQ(node(target).FindPort(message->ports()[i], &arrived), kPortsOk);
      EXPECT_EQ(StateOf(arrived), PortState::kReceiving);
      ASSERT_EQ(Send(0, kept[i], "through " + std::to_string(i)), kPortsOk);
      net().DeliverAll();
      EXPECT_EQ(Read(target, arrived), "through " + std::to_string(i));
    }
  }
}

TEST_F(PortsTest, MovedPortLosesNothingAndItsProxyGoes) {
  // b moves from node 0 to node 1 while a keeps writing to it, and moves on
  // to node 2 and back to node 0 while messages are still in flight.
  SetUpNetwork(3);
  auto [x01, y01] = MakePipe(0, 1);
  auto [x12, y12] = MakePipe(1, 2);
  auto [x20, y20] = MakePipe(2, 0);
  auto [a, b] = MakePipe(0, 0);
  int sent = 0;
  auto write = [&] {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(0, a, "m" + std::to_string(sent++)), kPortsOk);
  };
  write();
  ASSERT_EQ(Send(0, x01, "b", {b.name()}), kPortsOk);
  write();
  // Half the traffic now, the rest later.
  for (int i = 0; i < 3; ++i) net().Deliver(0, 1);
  write();
  net().DeliverAll();
  std::unique_ptr<UserMessageEvent> carrier;
  ASSERT_EQ(Read(1, y01, &carrier), "b");
  PortRef b1;
  ASSERT_EQ(node(1).FindPort(carrier->ports()[0], &b1), kPortsOk);
  std::vector<std::string> read;
  read.push_back(Read(1, b1));
  ASSERT_EQ(Send(1, x12, "b", {b1.name()}), kPortsOk);
  write();
  net().DeliverAll();
  ASSERT_EQ(Read(2, y12, &carrier), "b");
  PortRef b2;
  ASSERT_EQ(node(2).FindPort(carrier->ports()[0], &b2), kPortsOk);
  ASSERT_EQ(Send(2, x20, "b", {b2.name()}), kPortsOk);
  write();
  net().DeliverAll();
  ASSERT_EQ(Read(0, y20, &carrier), "b");
  PortRef b0;
  ASSERT_EQ(node(0).FindPort(carrier->ports()[0], &b0), kPortsOk);
  for (std::string text = Read(0, b0); !text.empty(); text = Read(0, b0)) read.push_back(text);
  ASSERT_EQ(read.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) EXPECT_EQ(read[i], "m" + std::to_string(i));

  // Every proxy went; the moved port's previous peer is a, its peer a.
  EXPECT_EQ(node(0).PortCountForTesting(), 4u);  // x01, y20, a, b0
  EXPECT_EQ(node(1).PortCountForTesting(), 2u);
  EXPECT_EQ(node(2).PortCountForTesting(), 2u);
  {
    SinglePortLocker locker(&b0);
    EXPECT_EQ(locker.port()->peer_port, a.name());
    EXPECT_EQ(locker.port()->prev_port, a.name());
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(node(i).CanShutDownCleanly());
}

TEST_F(PortsTest, AUserMessageWhosePortsCannotBeAcceptedLeavesOurPortsAlone) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(1, 1);   // ours, on node 1
  auto [x, y] = MakePipe(0, 1);
  // Node 0 sends y a message whose second carried name is one of ours.
  auto message = NewMessage("hostile");
  message->ReservePorts(2);
  PortName fresh;
  GenerateRandomPortName(&fresh);
  for (size_t i = 0; i < 2; ++i) {
    PortDescriptor& d = message->port_descriptors()[i];
    d.peer_node = net().name(0);
    d.peer_port = PortName(0xDEAD, i + 1);
    d.referring_node = net().name(0);
    d.referring_port = PortName(0xBEEF, i + 1);
    d.next_seq_to_send = 1;
    d.next_seq_to_receive = 1;
  }
  message->ports()[0] = fresh;
  message->ports()[1] = a.name();
  message->set_sequence_num(1);
  // Aimed at a port we do not have, it is handled at once.
  message->set_port_name(PortName(0x5555, 2));
  message->set_from_port(PortName(0x5555, 1));
  EXPECT_EQ(node(1).AcceptEvent(net().name(0), std::move(message)), kPortsErrorPortExists);
  // Our port a is as it was; the port made from the first name is closed.
  EXPECT_EQ(StateOf(a), PortState::kReceiving);
  EXPECT_FALSE(Status(1, a).peer_closed);
  EXPECT_FALSE(Status(1, b).peer_closed);
  EXPECT_FALSE(IsOnNode(1, fresh));
  EXPECT_EQ(node(1).PortCountForTesting(), 3u);
}

TEST_F(PortsTest, ACarriedPortGoneBeforeTheProxyForwardsFailsThatMessageOnly) {
  SetUpNetwork(2);
  auto [x, y] = MakePipe(0, 1);
  auto [a, b] = MakePipe(0, 0);
  auto [n1, n2] = MakePipe(0, 0);
  ASSERT_EQ(Send(0, x, "b", {b.name()}), kPortsOk);
  // b is a buffering proxy now; a message from a to it stays queued there,
  // carrying n1, which then goes away.
  ASSERT_EQ(Send(0, a, "carries n1", {n1.name()}), kPortsOk);
  ASSERT_EQ(node(0).ClosePort(n1), kPortsOk);
  ASSERT_EQ(Send(0, a, "after it"), kPortsOk);
  net().DeliverAll();
  EXPECT_TRUE(Status(0, n2).peer_closed);
  // The proxy still went.
  EXPECT_FALSE(IsOnNode(0, b.name()));
  EXPECT_TRUE(node(0).CanShutDownCleanly());
}

TEST_F(PortsTest, HeldBackMessagesOfAClosingPortStillTellTheProxiesTheyLeft) {
  // The second of two messages to b carries c; it arrives first and is
  // held back for ordering, and b closes before the first arrives. The
  // port c left behind on node 1 must still hear of its new self, and go.
  SetUpNetwork(2);
  auto [a, b] = MakePipe(1, 0);
  auto [c, d] = MakePipe(1, 1);
  ASSERT_EQ(Send(1, a, "first"), kPortsOk);
  ASSERT_EQ(Send(1, a, "carries c", {c.name()}), kPortsOk);
  EXPECT_EQ(StateOf(c), PortState::kBuffering);
  ASSERT_EQ(net().PendingType(1, 0, 1), PortsEvent::Type::kUserMessage);
  ASSERT_TRUE(net().Deliver(1, 0, 1));
  ASSERT_EQ(node(0).ClosePort(b), kPortsOk);
  net().DeliverAll();
  EXPECT_FALSE(IsOnNode(1, c.name()));
  EXPECT_TRUE(Status(1, d).peer_closed);
  EXPECT_TRUE(node(1).CanShutDownCleanly());
  EXPECT_EQ(node(0).PortCountForTesting(), 0u);
}

TEST_F(PortsTest, NodeLostWhileAPortIsOnItsWay) {
  // b (node 1), whose peer a is on node 0, is sent to node 2, and node 0
  // is lost meanwhile: the proxy left on node 1 dies with it, and the port
  // that arrives on node 2 after the loss hears that its peer is gone.
  SetUpNetwork(3);
  auto [a, b] = MakePipe(0, 1);
  auto [x, y] = MakePipe(1, 2);
  ASSERT_EQ(Send(1, x, "b", {b.name()}), kPortsOk);
  net().LoseNode(0);
  net().DeliverAll();
  EXPECT_TRUE(node(1).CanShutDownCleanly());
  EXPECT_TRUE(node(2).CanShutDownCleanly());
  std::unique_ptr<UserMessageEvent> carrier;
  ASSERT_EQ(Read(2, y, &carrier), "b");
  PortRef moved;
  ASSERT_EQ(node(2).FindPort(carrier->ports()[0], &moved), kPortsOk);
  EXPECT_TRUE(Status(2, moved).peer_closed);
}

// Ordering of control events.

TEST_F(PortsTest, ControlEventsAreHandledInTheirSendersOrder) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  uint64_t first_expected;
  {
    SinglePortLocker locker(&b);
    first_expected = locker.port()->next_control_seq_to_receive;
  }
  ASSERT_EQ(Send(0, a, "one"), kPortsOk);
  ASSERT_EQ(node(0).SetReadAckRequestInterval(a, 1), kPortsOk);
  ASSERT_EQ(node(0).ClosePort(a), kPortsOk);
  ASSERT_EQ(net().PendingOn(0, 1), 3u);
  // Last first: held back until the first comes.
  ASSERT_TRUE(net().Deliver(0, 1, 2));
  ASSERT_TRUE(net().Deliver(0, 1, 1));
  EXPECT_FALSE(Status(1, b).peer_closed);
  {
    SinglePortLocker locker(&b);
    EXPECT_EQ(locker.port()->next_control_seq_to_receive, first_expected);
    EXPECT_EQ(locker.port()->seq_to_acknowledge, 0u);
  }
  ASSERT_TRUE(net().Deliver(0, 1, 0));
  EXPECT_TRUE(Status(1, b).peer_closed);
  {
    SinglePortLocker locker(&b);
    EXPECT_EQ(locker.port()->next_control_seq_to_receive, first_expected + 3);
    EXPECT_EQ(locker.port()->seq_to_acknowledge, 1u);
  }
  EXPECT_EQ(Read(1, b), "one");
}

TEST_F(PortsTest, EventsOfANewPreviousPeerWaitForTheUpdate) {
  SetUpNetwork(1);
  auto [a, b] = MakePipe(0, 0);
  const PortName newcomer(0x4E45, 0x57);
  // Two closure-free events from the newcomer, control numbers 2 and 1.
  for (uint64_t control : {2, 1}) {
    ASSERT_EQ(node(0).AcceptEvent(net().name(0), std::make_unique<ReadAckRequestEvent>(
                                                     b.name(), newcomer, control, control)),
              kPortsOk);
  }
  {
    SinglePortLocker locker(&b);
    EXPECT_EQ(locker.port()->seq_to_acknowledge, 0u);
  }
  // The previous peer names the newcomer: its events follow at once.
  uint64_t control;
  {
    SinglePortLocker locker(&b);
    control = locker.port()->next_control_seq_to_receive;
  }
  ASSERT_EQ(node(0).AcceptEvent(net().name(0), std::make_unique<UpdatePreviousPeerEvent>(
                                                   b.name(), a.name(), control, net().name(0),
                                                   newcomer)),
            kPortsOk);
  SinglePortLocker locker(&b);
  EXPECT_EQ(locker.port()->prev_port, newcomer);
  EXPECT_EQ(locker.port()->next_control_seq_to_receive, 3u);
  EXPECT_EQ(locker.port()->seq_to_acknowledge, 1u);  // the earlier request wins
}

TEST_F(PortsTest, HostileEventsAreRefusedWithoutHarm) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(1, 1);
  const NodeName from = net().name(0);
  struct Case {
    const char* what;
    ScopedEvent event;
    int expected;
  };
  std::vector<Case> cases;
  cases.push_back({"port accepted for a receiving port",
                   std::make_unique<PortAcceptedEvent>(a.name(), kInvalidPortName, 1),
                   kPortsErrorUnexpectedState});
  cases.push_back({"port accepted for no port",
                   std::make_unique<PortAcceptedEvent>(PortName(9, 9), kInvalidPortName, 1),
                   kPortsErrorUnknownPort});
  cases.push_back({"update with an invalid node for no port",
                   std::make_unique<UpdatePreviousPeerEvent>(PortName(9, 9), PortName(1, 1), 1,
                                                             kInvalidNodeName, PortName(1, 1)),
                   kPortsErrorUnknownPort});
  cases.push_back({"bypass ack for no port",
                   std::make_unique<BypassProxyAckEvent>(PortName(9, 9), PortName(1, 1), 1, 1),
                   kPortsErrorUnknownPort});
  cases.push_back({"read-ack request for no port",
                   std::make_unique<ReadAckRequestEvent>(PortName(9, 9), PortName(1, 1), 1, 1),
                   kPortsErrorUnknownPort});
  cases.push_back({"read ack for no port",
                   std::make_unique<ReadAckEvent>(PortName(9, 9), PortName(1, 1), 1, 1),
                   kPortsOk});
  cases.push_back({"closure for no port",
                   std::make_unique<PeerClosedEvent>(PortName(9, 9), PortName(1, 1), 1, 1),
                   kPortsOk});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(node(1).AcceptEvent(from, std::move(c.event)), c.expected);
  }
  EXPECT_EQ(StateOf(a), PortState::kReceiving);
  EXPECT_FALSE(Status(1, a).peer_closed);

  // An acknowledgement of a bypass at a receiving port, in order.
  uint64_t control;
  {
    SinglePortLocker locker(&a);
    control = locker.port()->next_control_seq_to_receive;
  }
  EXPECT_EQ(node(1).AcceptEvent(net().name(1), std::make_unique<BypassProxyAckEvent>(
                                                   a.name(), b.name(), control, 1)),
            kPortsErrorUnexpectedState);
  EXPECT_EQ(StateOf(a), PortState::kReceiving);
}

// The broadcast of a dead proxy destroys every port that points at the
// proxy. Another node may not use it to name no port (every port pointing
// at the node would go, as if the node were lost), nor a proxy of ours
// (ours went where they died): either would cut live pipes, those within
// this node as well. An announcement of another node's proxy still holds.
TEST_F(PortsTest, ADeadProxyAnnouncementCannotCutLivePipes) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(1, 1);
  auto [c, d] = MakePipe(1, 0);
  const NodeName sender = net().name(0);
  const NodeName here = net().name(1);
  struct Case {
    const char* what;
    NodeName proxy_node;
    PortName proxy_port;
    int expected;
  };
  const Case cases[] = {
      {"no port of this node", here, kInvalidPortName, kPortsErrorSenderMisbehaved},
      {"no port of the sender's node", sender, kInvalidPortName, kPortsErrorSenderMisbehaved},
      {"no port of no node", kInvalidNodeName, kInvalidPortName, kPortsErrorSenderMisbehaved},
      {"a live port of this node", here, b.name(), kPortsOk},
      {"the other live port of this node", here, a.name(), kPortsOk},
      {"this node's end of the pipe to the sender", here, c.name(), kPortsOk},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    EXPECT_EQ(node(1).AcceptEvent(sender, std::make_unique<BypassProxyEvent>(
                                              kInvalidPortName, kInvalidPortName,
                                              kInvalidSequenceNum, entry.proxy_node, entry.proxy_port,
                                              kInvalidNodeName, kInvalidPortName)),
              entry.expected);
    net().DeliverAll();
    for (const PortRef& port : {a, b, c}) {
      EXPECT_EQ(StateOf(port), PortState::kReceiving);
      EXPECT_FALSE(Status(1, port).peer_closed);
    }
    EXPECT_FALSE(Status(0, d).peer_closed);
  }
  ASSERT_EQ(Send(1, a, "within"), kPortsOk);
  EXPECT_EQ(Read(1, b), "within");
  ASSERT_EQ(Send(1, c, "across"), kPortsOk);
  net().DeliverAll();
  EXPECT_EQ(Read(0, d), "across");

  // The sender's own port named: the ports that point at it go.
  EXPECT_EQ(node(1).AcceptEvent(sender, std::make_unique<BypassProxyEvent>(
                                            kInvalidPortName, kInvalidPortName,
                                            kInvalidSequenceNum, sender, d.name(),
                                            kInvalidNodeName, kInvalidPortName)),
            kPortsOk);
  EXPECT_TRUE(Status(1, c).peer_closed);
  EXPECT_FALSE(Status(1, a).peer_closed);
  EXPECT_FALSE(Status(1, b).peer_closed);
}

// A node that makes one of our ports hold back more of its events than any
// ordering needs (events from ports it invents, or from the previous peer
// with a gap that never fills) is told off, and what it held is freed; the
// other nodes' held events and traffic stay as they were.
TEST_F(PortsTest, HeldBackEventsOfOneNodeAreBounded) {
  struct Case {
    const char* what;
    bool invented_senders;
  };
  const Case cases[] = {
      {"events of invented senders", true},
      {"events of the previous peer after a gap", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpNetwork(3);
    auto [a, b] = MakePipe(2, 1);
    const NodeName hostile = net().name(0);
    // The previous peer of b, for the gap case, is a port of node 0.
    const PortName hostile_prev(0xBAD, 0xBAD);
    uint64_t expected;
    NodeName real_prev_node;
    PortName real_prev_port;
    {
      SinglePortLocker locker(&b);
      real_prev_node = locker.port()->prev_node;
      real_prev_port = locker.port()->prev_port;
      locker.port()->prev_node = hostile;
      locker.port()->prev_port = hostile_prev;
      expected = locker.port()->next_control_seq_to_receive;
    }
    // One event of node 2 from a port b does not know yet waits as well.
    ASSERT_EQ(node(1).AcceptEvent(net().name(2), std::make_unique<ReadAckEvent>(
                                                     b.name(), PortName(0x2222, 2), 1, 1)),
              kPortsOk);
    auto hostile_event = [&](uint64_t i) -> ScopedEvent {
      PortName from = c.invented_senders ? PortName(0xF00, i + 1) : hostile_prev;
      uint64_t control = c.invented_senders ? 1 : expected + 1 + i;
      if (i % 2 == 0) {
        auto message = NewMessage("held");
        message->set_port_name(b.name());
        message->set_from_port(from);
        message->set_control_seq(control);
        message->set_sequence_num(i + 1);
        return message;
      }
      return std::make_unique<ReadAckRequestEvent>(b.name(), from, control, 1);
    };
    for (uint64_t i = 0; i < kMaxHeldEventsFromOneNode; ++i) {
      ASSERT_EQ(node(1).AcceptEvent(hostile, hostile_event(i)), kPortsOk) << i;
    }
    {
      SinglePortLocker locker(&b);
      EXPECT_EQ(locker.port()->HeldEventCount(hostile), kMaxHeldEventsFromOneNode);
    }
    EXPECT_EQ(node(1).AcceptEvent(hostile, hostile_event(kMaxHeldEventsFromOneNode)),
              kPortsErrorSenderMisbehaved);
    {
      SinglePortLocker locker(&b);
      EXPECT_EQ(locker.port()->HeldEventCount(hostile), 0u);
      EXPECT_EQ(locker.port()->HeldEventCount(net().name(2)), 1u);
      EXPECT_EQ(locker.port()->control_event_queues.size(), 1u);
      // Traffic of node 2 goes on: b takes it from its real previous peer.
      locker.port()->prev_node = real_prev_node;
      locker.port()->prev_port = real_prev_port;
    }
    EXPECT_EQ(StateOf(b), PortState::kReceiving);
    EXPECT_FALSE(Status(1, b).has_messages);
    ASSERT_EQ(Send(2, a, "still"), kPortsOk);
    net().DeliverAll();
    EXPECT_EQ(Read(1, b), "still");
    // Our own node is never told off: its events are bounded by our own
    // ports.
    EXPECT_EQ(node(1).AcceptEvent(net().name(1), std::make_unique<ReadAckEvent>(
                                                     b.name(), PortName(0x1111, 1), 1, 1)),
              kPortsOk);
  }
}

// A forged bypass request or closure sent into a cycle of three or more
// ports (which a hostile node can make by pointing ports at each other)
// stops after a bounded number of rounds, whether the cycle stands on one
// node (where each pass is one call deeper) or crosses nodes; the ports stay
// as they were but for the closure's own effect.
TEST_F(PortsTest, ForgedRequestsAndClosuresStopCirclingACycleOfPorts) {
  struct Case {
    const char* what;
    std::vector<size_t> nodes;  // the node of each port of the cycle
    bool closure;
  };
  const Case cases[] = {
      {"bypass, three ports on one node", {0, 0, 0}, false},
      {"bypass, four ports on one node", {0, 0, 0, 0}, false},
      {"bypass, three ports on two nodes", {0, 1, 0}, false},
      {"bypass, four ports on three nodes", {0, 1, 2, 1}, false},
      {"closure, three ports on one node", {0, 0, 0}, true},
      {"closure, four ports on three nodes", {0, 1, 2, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpNetwork(3);
    const size_t n = c.nodes.size();
    std::vector<PortRef> ports(n);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(node(c.nodes[i]).CreateUninitializedPort(&ports[i]), kPortsOk);
    // Port i sends to port i + 1, and takes events from port i - 1.
    for (size_t i = 0; i < n; ++i) {
      size_t next = (i + 1) % n;
      size_t prev = (i + n - 1) % n;
      ASSERT_EQ(node(c.nodes[i]).InitializePort(ports[i], net().name(c.nodes[next]),
                                                ports[next].name(), net().name(c.nodes[prev]),
                                                ports[prev].name()),
                kPortsOk);
    }
    const NodeName nowhere(0xDEAD, 0xDEAD);
    test::TestRandom random(n);
    // The forged event comes as the first that port n - 1 sent port 0.
    {
      SinglePortLocker locker(&ports[n - 1]);
      locker.port()->next_control_seq_to_send = 2;
    }
    ScopedEvent forged;
    if (c.closure) {
      forged = std::make_unique<PeerClosedEvent>(ports[0].name(), ports[n - 1].name(), 1, 0);
    } else {
      forged = std::make_unique<BypassProxyEvent>(ports[0].name(), ports[n - 1].name(), 1,
                                                  nowhere, PortName(0xDEAD, 1), nowhere,
                                                  PortName(0xDEAD, 2));
    }
    ASSERT_EQ(node(c.nodes[0]).AcceptEvent(net().name(c.nodes[n - 1]), std::move(forged)),
              kPortsOk);
    size_t delivered = 0;
    while (delivered < 100000 && net().DeliverRandom(random)) ++delivered;
    EXPECT_EQ(net().PendingCount(), 0u) << "still circling after " << delivered << " events";
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(testing::Message() << "port " << i);
      EXPECT_EQ(StateOf(ports[i]), PortState::kReceiving);
      EXPECT_EQ(Status(c.nodes[i], ports[i]).peer_closed, c.closure);
      SinglePortLocker locker(&ports[i]);
      EXPECT_EQ(locker.port()->peer_port, ports[(i + 1) % n].name());
    }
    std::string problem;
    EXPECT_TRUE(net().CheckPeerPortMaps(&problem)) << problem;
  }
}

// A closure naming a last message that the proxy has already passed (which
// a hostile previous peer can send) lets the proxy go at once: that number
// never comes.
TEST_F(PortsTest, AProxyPastTheLastMessageOfAClosureGoes) {
  SetUpNetwork(3);
  auto [a, b] = MakePipe(0, 1);
  auto [c, d] = MakePipe(1, 2);
  ASSERT_EQ(Send(1, c, "carry", {b.name()}), kPortsOk);
  ASSERT_TRUE(net().Deliver(1, 2));
  ASSERT_TRUE(net().Deliver(2, 1));
  const PortRef& proxy = b;
  ASSERT_EQ(StateOf(proxy), PortState::kProxying);
  std::unique_ptr<UserMessageEvent> carried;
  ASSERT_EQ(Read(2, d, &carried), "carry");
  PortRef b2;
  ASSERT_EQ(node(2).FindPort(carried->ports()[0], &b2), kPortsOk);
  // Node 0 (a's) sends two messages through the proxy, then a closure
  // naming message 1 as its last, and answers nothing from now on.
  ASSERT_EQ(Send(0, a, "one"), kPortsOk);
  ASSERT_EQ(Send(0, a, "two"), kPortsOk);
  while (net().Deliver(0, 1)) {
  }
  uint64_t control;
  {
    SinglePortLocker locker(&a);
    control = locker.port()->next_control_seq_to_send;
  }
  ASSERT_EQ(node(1).AcceptEvent(net().name(0), std::make_unique<PeerClosedEvent>(
                                                   proxy.name(), a.name(), control, 1)),
            kPortsOk);
  for (bool any = true; any;) {
    any = false;
    for (size_t from = 1; from < 3; ++from) {
      for (size_t to = 1; to < 3; ++to) any |= net().Deliver(from, to);
    }
  }
  EXPECT_FALSE(IsOnNode(1, proxy.name())) << "the proxy stays";
  EXPECT_TRUE(node(1).CanShutDownCleanly());
  // The far end takes the closure at its word.
  EXPECT_TRUE(Status(2, b2).peer_closed);
  EXPECT_EQ(Read(2, b2), "one");
  EXPECT_EQ(Read(2, b2), kPeerClosed);
}

// Read acknowledgements.

TEST_F(PortsTest, AcknowledgementIntervalCountsUnreadMessages) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(Send(0, a, "m" + std::to_string(i)), kPortsOk);
  ASSERT_EQ(node(0).SetReadAckRequestInterval(a, 2), kPortsOk);
  net().DeliverAll();
  {
    SinglePortLocker locker(&b);
    EXPECT_EQ(locker.port()->seq_to_acknowledge, 2u);
  }
  EXPECT_EQ(Status(0, a).unacknowledged_message_count, 4u);
  EXPECT_EQ(Read(1, b), "m1");
  EXPECT_EQ(net().PendingOn(1, 0), 0u);
  net().status_changes(0).clear();
  EXPECT_EQ(Read(1, b), "m2");
  net().DeliverAll();
  EXPECT_EQ(Status(0, a).unacknowledged_message_count, 2u);
  EXPECT_EQ(net().status_changes(0), std::vector<PortName>{a.name()});
  {
    SinglePortLocker locker(&b);
    EXPECT_EQ(locker.port()->seq_to_acknowledge, 4u);
  }
  // A number never sent, and a late one, change nothing.
  net().status_changes(0).clear();
  for (uint64_t n : {5, 1}) {
    uint64_t control;
    {
      SinglePortLocker locker(&a);
      control = locker.port()->next_control_seq_to_receive;
    }
    EXPECT_EQ(node(0).AcceptEvent(net().name(1),
                                  std::make_unique<ReadAckEvent>(a.name(), b.name(), control, n)),
              kPortsOk);
  }
  EXPECT_TRUE(net().status_changes(0).empty());
  EXPECT_EQ(Status(0, a).unacknowledged_message_count, 2u);
}

TEST_F(PortsTest, AcknowledgementRequestsAheadAndBehind) {
  SetUpNetwork(1);
  auto [a, b] = MakePipe(0, 0);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Send(0, a, "m"), kPortsOk);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Read(0, b), "m");
  auto request = [&](uint64_t seq) {
    uint64_t control;
    {
      SinglePortLocker locker(&b);
      control = locker.port()->next_control_seq_to_receive;
    }
    node(0).AcceptEvent(net().name(0),
                        std::make_unique<ReadAckRequestEvent>(b.name(), a.name(), control, seq));
  };
  request(7);
  request(3);  // answered 5 at once; 7 stays pending
  EXPECT_EQ(Status(0, a).unacknowledged_message_count, 0u);
  {
    SinglePortLocker locker(&b);
    EXPECT_EQ(locker.port()->seq_to_acknowledge, 7u);
  }
  request(9);
  request(6);  // the earlier of two pending requests wins
  SinglePortLocker locker(&b);
  EXPECT_EQ(locker.port()->seq_to_acknowledge, 6u);
}

TEST_F(PortsTest, IntervalZeroSendsNoRequests) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  ASSERT_EQ(node(0).SetReadAckRequestInterval(a, 0), kPortsOk);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(0, a, "m"), kPortsOk);
  net().DeliverAll();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Read(1, b), "m");
  net().DeliverAll();
  EXPECT_EQ(net().SentCount(0, PortsEvent::Type::kReadAckRequest), 0u);
  EXPECT_EQ(Status(0, a).unacknowledged_message_count, 3u);
}

// Merges.

TEST_F(PortsTest, LocalFuseJoinsTheFarEnds) {
  SetUpNetwork(1);
  auto [a, b] = MakePipe(0, 0);
  auto [c, d] = MakePipe(0, 0);
  ASSERT_EQ(Send(0, a, "before the fuse"), kPortsOk);
  ASSERT_EQ(node(0).MergeLocalPorts(b, c), kPortsOk);
  EXPECT_FALSE(IsOnNode(0, b.name()));
  EXPECT_FALSE(IsOnNode(0, c.name()));
  EXPECT_EQ(Read(0, d), "before the fuse");
  ASSERT_EQ(Send(0, d, "back"), kPortsOk);
  EXPECT_EQ(Read(0, a), "back");
  SinglePortLocker locker(&a);
  EXPECT_EQ(locker.port()->peer_port, d.name());
  EXPECT_EQ(locker.port()->prev_port, d.name());
}

TEST_F(PortsTest, RefusedFusesCloseTheirPorts) {
  SetUpNetwork(1);
  {
    SCOPED_TRACE("an end that has sent");
    auto [a, b] = MakePipe(0, 0);
    auto [c, d] = MakePipe(0, 0);
    ASSERT_EQ(Send(0, b, "sent"), kPortsOk);
    EXPECT_EQ(node(0).MergeLocalPorts(b, c), kPortsErrorUnexpectedState);
    EXPECT_FALSE(IsOnNode(0, b.name()));
    EXPECT_FALSE(IsOnNode(0, c.name()));
    EXPECT_TRUE(Status(0, a).peer_closed);
    EXPECT_TRUE(Status(0, d).peer_closed);
  }
  {
    SCOPED_TRACE("the two ends of one pipe");
    auto [a, b] = MakePipe(0, 0);
    EXPECT_EQ(node(0).MergeLocalPorts(a, b), kPortsErrorUnexpectedState);
    EXPECT_FALSE(IsOnNode(0, a.name()));
    EXPECT_FALSE(IsOnNode(0, b.name()));
  }
  {
    SCOPED_TRACE("one port twice");
    auto [a, b] = MakePipe(0, 0);
    EXPECT_EQ(node(0).MergeLocalPorts(a, a), kPortsErrorUnexpectedState);
    EXPECT_TRUE(Status(0, b).peer_closed);
  }
  // a and d of the first case, b of the last.
  EXPECT_EQ(node(0).PortCountForTesting(), 3u);
}

TEST_F(PortsTest, MergeWithAPortOfAnotherNode) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  ASSERT_EQ(Send(0, a, "across"), kPortsOk);
  ASSERT_EQ(Send(1, b, "and back"), kPortsOk);
  net().DeliverAll();
  EXPECT_EQ(Read(1, b), "across");
  EXPECT_EQ(Read(0, a), "and back");
  EXPECT_EQ(node(0).PortCountForTesting(), 1u);
  EXPECT_EQ(node(1).PortCountForTesting(), 1u);
}

TEST_F(PortsTest, MergeEventsTheTargetCannotTakeLeaveItAlone) {
  SetUpNetwork(2);
  auto [t, u] = MakePipe(1, 1);
  PortDescriptor d;
  d.peer_node = net().name(0);
  d.peer_port = PortName(0xAB, 1);
  d.referring_node = net().name(0);
  d.referring_port = PortName(0xAB, 2);
  d.next_seq_to_send = 1;
  d.next_seq_to_receive = 1;
  {
    SCOPED_TRACE("target without merge_pending");
    PortName fresh;
    GenerateRandomPortName(&fresh);
    base::test::ScopedStderrCapture capture;
    EXPECT_EQ(node(1).AcceptEvent(net().name(0), std::make_unique<MergePortEvent>(
                                                     t.name(), kInvalidPortName,
                                                     kInvalidSequenceNum, fresh, d)),
              kPortsErrorUnexpectedState);
    std::ostringstream name;
    AppendNameText(name, t.name());
    EXPECT_NE(capture.Text().find("MergePort called on unexpected port: " + name.str()),
              std::string::npos);
    EXPECT_FALSE(IsOnNode(1, fresh));
  }
  {
    SCOPED_TRACE("new name already taken");
    {
      SinglePortLocker locker(&t);
      locker.port()->merge_pending = true;
    }
    EXPECT_EQ(node(1).AcceptEvent(net().name(0), std::make_unique<MergePortEvent>(
                                                     t.name(), kInvalidPortName,
                                                     kInvalidSequenceNum, u.name(), d)),
              kPortsErrorUnexpectedState);
    SinglePortLocker locker(&t);
    EXPECT_TRUE(locker.port()->merge_pending);
  }
  EXPECT_EQ(StateOf(t), PortState::kReceiving);
  EXPECT_EQ(StateOf(u), PortState::kReceiving);
  EXPECT_FALSE(Status(1, u).peer_closed);
  EXPECT_EQ(node(1).PortCountForTesting(), 2u);
}

// Lost nodes.

TEST_F(PortsTest, LostNodeClosesTheReceivingPortsThatPointedThere) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  ASSERT_EQ(Send(1, b, "one"), kPortsOk);
  ASSERT_EQ(Send(1, b, "two"), kPortsOk);
  net().DeliverAll();
  net().status_changes(0).clear();
  net().LoseNode(1);
  EXPECT_EQ(net().status_changes(0), std::vector<PortName>{a.name()});
  EXPECT_TRUE(Status(0, a).peer_closed);
  EXPECT_EQ(Read(0, a), "one");
  EXPECT_EQ(Read(0, a), "two");
  EXPECT_EQ(Read(0, a), kPeerClosed);
  EXPECT_TRUE(node(0).CanShutDownCleanly());
}

// Messages that arrived ahead of their turn in the sender's control order
// (an earlier event of the sender never came) are read once the sender's
// node is lost, in order, and only then does the peer read as closed: the
// event they waited for can no longer come.
TEST_F(PortsTest, LostNodeHandsOutTheMessagesItsPortsHeldBack) {
  SetUpNetwork(2);
  auto [a, b] = MakePipe(0, 1);
  ASSERT_EQ(node(0).SetReadAckRequestInterval(a, 5), kPortsOk);
  ASSERT_EQ(Send(0, a, "one"), kPortsOk);
  ASSERT_EQ(Send(0, a, "two"), kPortsOk);
  ASSERT_EQ(net().PendingOn(0, 1), 3u);
  // The messages arrive; the request before them never does.
  ASSERT_TRUE(net().Deliver(0, 1, 2));
  ASSERT_TRUE(net().Deliver(0, 1, 1));
  EXPECT_EQ(Status(1, b).queued_message_count, 0u);
  net().LoseNode(0);
  EXPECT_TRUE(Status(1, b).peer_closed);
  EXPECT_EQ(Read(1, b), "one");
  EXPECT_EQ(Read(1, b), "two");
  EXPECT_EQ(Read(1, b), kPeerClosed);
  EXPECT_TRUE(node(1).CanShutDownCleanly());
}

TEST_F(PortsTest, LostNodeKillsTheProxiesThatPointedThere) {
  // b is sent from node 0 to node 1; before node 1 takes it, a message
  // carrying c reaches the buffering proxy b, and node 1 is lost.
  SetUpNetwork(3);
  auto [x, y] = MakePipe(0, 1);
  auto [p, q] = MakePipe(0, 2);  // a witness on node 2
  auto [a, b] = MakePipe(0, 0);
  auto [c, d] = MakePipe(0, 0);
  ASSERT_EQ(Send(0, x, "b", {b.name()}), kPortsOk);
  ASSERT_EQ(Send(0, a, "carries c", {c.name()}), kPortsOk);
  EXPECT_EQ(StateOf(b), PortState::kBuffering);
  net().LoseNode(1);
  // b died (and was broadcast once), its queued message was dropped and c
  // closed with it; a saw its peer closed, told b, and b is gone.
  EXPECT_EQ(net().BroadcastCount(0), 1u);
  EXPECT_FALSE(IsOnNode(0, c.name()));
  EXPECT_TRUE(Status(0, d).peer_closed);
  EXPECT_TRUE(Status(0, a).peer_closed);
  EXPECT_FALSE(IsOnNode(0, b.name()));
  EXPECT_EQ(StateOf(b), PortState::kClosed);
  net().DeliverAll();
  EXPECT_TRUE(node(0).CanShutDownCleanly());
  EXPECT_TRUE(node(2).CanShutDownCleanly());
  EXPECT_FALSE(Status(2, q).peer_closed);
}

TEST_F(PortsTest, ProxiesWhosePreviousPeerWasLostDoNotHoldShutDownBack) {
  // b leaves node 0 for node 2 through the pipe x-y, and node 0's peer of
  // b, a, lives on node 1: once b's proxy on node 0 has forwarded to node 2
  // and node 1 is lost before the proxy's bypass comes back, no
  // acknowledgement can ever come.
  SetUpNetwork(3);
  auto [a, b] = MakePipe(1, 0);
  auto [x, y] = MakePipe(0, 2);
  ASSERT_EQ(Send(0, x, "b", {b.name()}), kPortsOk);
  // Node 2 takes b (and answers), node 0 makes the proxy forward and asks
  // for the bypass, which goes to node 2 and from there to node 1.
  while (net().PendingOn(0, 2) || net().PendingOn(2, 0)) {
    net().Deliver(0, 2);
    net().Deliver(2, 0);
  }
  EXPECT_EQ(StateOf(b), PortState::kProxying);
  net().LoseNode(1);
  net().DeliverAll();
  EXPECT_TRUE(node(0).CanShutDownCleanly());
  EXPECT_TRUE(node(2).CanShutDownCleanly());
}

TEST_F(PortsTest, ALostNodeOnTheWayOfABypassRequestLetsItsProxyGo) {
  // Pipe e-n. e moves from node 0 to node 2 (its proxy x stays on node 0,
  // not yet bypassed), then n moves from node 1 to node 3 (its proxy p
  // stays on node 1). p's bypass request goes to n on node 3, whose peer is
  // x, and is lost with node 0: p's peer (n) and previous peer (e) live, but
  // no acknowledgement can come. e, whose previous peer x was lost, sees its
  // peer closed and tells its own side, so p goes once it has passed e's
  // last message, which n still reads.
  SetUpNetwork(4);
  auto [e, n] = MakePipe(0, 1);
  auto [c0, c2] = MakePipe(0, 2);
  auto [d1, d3] = MakePipe(1, 3);
  auto arrived = [&](size_t i, const PortRef& carrier) {
    std::unique_ptr<UserMessageEvent> message;
    EXPECT_EQ(Read(i, carrier, &message), "carry");
    PortRef port;
    if (message && message->num_ports() == 1) node(i).FindPort(message->ports()[0], &port);
    EXPECT_TRUE(port.is_valid());
    return port;
  };

  ASSERT_EQ(Send(0, c0, "carry", {e.name()}), kPortsOk);
  // The message reaches node 2 and n hears of its new previous peer; x
  // hears nothing back.
  while (net().Deliver(0, 2) || net().Deliver(0, 1)) {
  }
  PortRef e2 = arrived(2, c2);
  ASSERT_TRUE(e2.is_valid());

  ASSERT_EQ(Send(1, d1, "carry", {n.name()}), kPortsOk);
  while (net().Deliver(1, 3) || net().Deliver(3, 1)) {
  }
  PortRef n3 = arrived(3, d3);
  ASSERT_TRUE(n3.is_valid());
  const PortRef& p = n;
  ASSERT_EQ(StateOf(p), PortState::kProxying);
  // e's message passes p on its way to n; p's bypass request waits on the
  // link to node 0.
  ASSERT_EQ(Send(2, e2, "from e"), kPortsOk);
  while (net().Deliver(2, 1) || net().Deliver(1, 3)) {
  }
  ASSERT_GT(net().PendingOn(3, 0), 0u);

  net().LoseNode(0);
  net().DeliverAll();
  EXPECT_FALSE(IsOnNode(1, p.name())) << "the proxy stays";
  EXPECT_TRUE(Status(2, e2).peer_closed);
  EXPECT_EQ(Read(3, n3), "from e");
  EXPECT_EQ(Read(3, n3), kPeerClosed);
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(node(i).CanShutDownCleanly()) << "node " << i;
}

}  // namespace
}  // namespace vyro::core::ports
