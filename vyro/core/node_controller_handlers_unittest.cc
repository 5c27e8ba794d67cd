// The node controller's handlers of node-channel messages against scripted
// peers: each peer is a real NodeChannel on the far end of a pipe pair,
// sending what the test tells it to and recording what arrives. Every
// refusal drops its sender (the far end sees its channel fail) or ignores
// the message, with the error line where one is due, and a bystander peer
// is still served afterwards.
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/location.h"
#include "base/time/time_span.h"
#include "base/synchronization/lock.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "vyro/core/broker_client.h"
#include "vyro/core/configuration.h"
#include "vyro/core/node_channel.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/test/core_test_util.h"
#include "vyro/core/test/io_thread_for_test.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/public/cpp/platform/platform_channel.h"

namespace vyro::core {
namespace {

using ports::NodeName;
using ports::PortName;

const NodeName kPeer(0x11, 1);
const NodeName kBroker(0x22, 2);
const NodeName kOther(0x33, 3);
const NodeName kClient(0x44, 4);
const NodeName kInviter(0x55, 5);
const NodeName kInvitee(0x66, 6);
const NodeName kIsolated(0x77, 7);

// What arrived at one scripted peer: the message's name, a name it carried
// and whether it carried a handle.
struct Arrival {
  std::string what;
  NodeName name;
  NodeName token;
  bool handle = false;
};

class ScriptedPeer : public NodeChannelDelegate {
 public:
  ScriptedPeer() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~ScriptedPeer() override { ::CloseHandle(event_); }

  // Waits for an arrival of `what`; it is then the latest of its kind.
  bool WaitFor(const std::string& what) {
    return test::WaitFor(event_, [&] { return Find(what) != nullptr; });
  }
  bool WaitUntil(const std::function<bool()>& condition) {
    return test::WaitFor(event_, condition);
  }
  bool Has(const std::string& what) { return Find(what) != nullptr; }
  Arrival Get(const std::string& what) {
    base::AutoLock hold(lock_);
    for (auto it = arrivals_.rbegin(); it != arrivals_.rend(); ++it) {
      if (it->what == what) return *it;
    }
    return Arrival{};
  }
  size_t Count(const std::string& what) {
    base::AutoLock hold(lock_);
    size_t count = 0;
    for (const Arrival& arrival : arrivals_) count += arrival.what == what;
    return count;
  }

  void HandleAcceptInvitee(const NodeName&, const NodeName& inviter, const NodeName& token) override {
    Record({"accept-invitee", inviter, token});
  }
  void HandleAcceptInvitation(const NodeName&, const NodeName& token,
                              const NodeName& invitee) override {
    Record({"accept-invitation", invitee, token});
  }
  void HandleAddBrokerClient(const NodeName&, const NodeName& client, base::Process) override {
    Record({"add-broker-client", client});
  }
  void HandleBrokerClientAdded(const NodeName&, const NodeName& client,
                               PlatformHandle pipe) override {
    Record({"broker-client-added", client, NodeName(), pipe.is_valid()});
    // Kept open: closing it would make the broker drop the client it just
    // registered, racing the test's look at its peers.
    base::AutoLock hold(lock_);
    kept_pipes_.push_back(std::move(pipe));
  }
  void HandleAcceptBrokerClient(const NodeName&, const NodeName& broker, PlatformHandle pipe,
                                uint64_t) override {
    Record({"accept-broker-client", broker, NodeName(), pipe.is_valid()});
  }
  void HandleEventMessage(const NodeName&, std::unique_ptr<ChannelMessage>) override {
    Record({"event"});
  }
  void HandleRequestPortMerge(const NodeName&, const PortName&, const std::string& name) override {
    Record({"merge " + name});
  }
  void HandleRequestIntroduction(const NodeName&, const NodeName& name) override {
    Record({"request-introduction", name});
  }
  void HandleIntroduce(const NodeName&, const NodeName& name, PlatformHandle pipe,
                       uint64_t) override {
    Record({"introduce", name, NodeName(), pipe.is_valid()});
  }
  void HandleBroadcast(const NodeName&, std::unique_ptr<ChannelMessage>) override {
    Record({"broadcast"});
  }
  void HandleRelayEventMessage(const NodeName&, HANDLE, const NodeName& destination,
                               std::unique_ptr<ChannelMessage>) override {
    Record({"relay", destination});
  }
  void HandleEventMessageFromRelay(const NodeName&, const NodeName& source,
                                   std::unique_ptr<ChannelMessage> message) override {
    Record({"from-relay", source, NodeName(), message && message->CarriesHandles()});
  }
  void HandleAcceptPeer(const NodeName&, const NodeName& token, const NodeName& sender,
                        const PortName& port) override {
    Record({"accept-peer", sender, token});
    base::AutoLock hold(lock_);
    last_port_ = port;
  }
  void OnChannelError(const NodeName&, NodeChannel*) override { Record({"error"}); }

 private:
  const Arrival* Find(const std::string& what) {
    base::AutoLock hold(lock_);
    for (const Arrival& arrival : arrivals_) {
      if (arrival.what == what) return &arrival;
    }
    return nullptr;
  }
  void Record(Arrival arrival) {
    base::AutoLock hold(lock_);
    arrivals_.push_back(std::move(arrival));
    ::SetEvent(event_);
  }

  HANDLE event_;
  base::Lock lock_;
  std::vector<Arrival> arrivals_;
  PortName last_port_;
  std::vector<PlatformHandle> kept_pipes_;
};

// A peer: the far end NodeChannel and its script.
struct Scripted {
  std::unique_ptr<ScriptedPeer> peer = std::make_unique<ScriptedPeer>();
  base::RefPtr<NodeChannel> far_end;
};

class NodeControllerHandlersTest : public test::CoreTest {
 protected:
  void SetUp() override {
    test::CoreTest::SetUp();
    saved_configuration_ = GetConfiguration();
    NewController();
  }
  void TearDown() override {
    for (auto& scripted : scripted_) scripted->far_end->ShutDown();
    io_.Stop();
    scripted_.clear();
    controllers_.clear();
    SetConfiguration(saved_configuration_);
    test::CoreTest::TearDown();
  }

  // A fresh controller for the next case; the earlier ones live on (their
  // channels may still be failing on the IO thread).
  void NewController() {
    controllers_.push_back(std::make_unique<NodeController>());
    controller_ = controllers_.back().get();
    controller_->AttachIOTaskRunner(io_.runner());
  }

  // A far end on the remote end of `pair`, started.
  Scripted* FarEnd(PlatformChannel& pair, bool allow_broker_binding = false) {
    auto scripted = std::make_unique<Scripted>();
    scripted->far_end = NodeChannel::Create(scripted->peer.get(),
                                            ConnectionParams(pair.TakeRemoteEndpoint()),
                                            HandlePolicy::kHandlesAllowed, io_.runner(),
                                            ProcessErrorCallback());
    scripted->far_end->SetPeerProcess(test::SelfAsPeer());
    if (allow_broker_binding) scripted->far_end->AllowBrokerHostBinding();
    scripted->far_end->Start();
    scripted_.push_back(std::move(scripted));
    return scripted_.back().get();
  }

  // A registered peer of the controller under `name`.
  Scripted* Link(const NodeName& name, bool with_process = true) {
    PlatformChannel pair;
    base::RefPtr<NodeChannel> near_end =
        NodeChannel::Create(controller_, ConnectionParams(pair.TakeLocalEndpoint()),
                            HandlePolicy::kHandlesAllowed, io_.runner(), ProcessErrorCallback());
    if (with_process) near_end->SetPeerProcess(test::SelfAsPeer());
    Scripted* scripted = FarEnd(pair);
    EXPECT_TRUE(io_.Run([&] { controller_->RegisterPeer(name, near_end, true, false); }));
    return scripted;
  }

  // The controller accepts an invitation over a direct channel whose far
  // end is the scripted inviter.
  Scripted* AcceptDirect() {
    PlatformChannel pair;
    ConnectionParams params(pair.TakeLocalEndpoint());
    params.set_is_direct_channel(true);
    Scripted* inviter = FarEnd(pair, /*allow_broker_binding=*/true);
    controller_->AcceptBrokerClientInvitation(std::move(params));
    EXPECT_TRUE(io_.Flush());
    return inviter;
  }

  // The controller invites the scripted invitee over a direct channel with
  // `port` reserved as "x"; returns once the invitee has its token.
  Scripted* InviteDirect(const ports::PortRef& port) {
    PlatformChannel pair;
    ConnectionParams params(pair.TakeLocalEndpoint());
    params.set_is_direct_channel(true);
    Scripted* invitee = FarEnd(pair);
    controller_->SendBrokerClientInvitation(base::Process(), std::move(params), {{"x", port}},
                                            ProcessErrorCallback());
    EXPECT_TRUE(invitee->peer->WaitFor("accept-invitee"));
    return invitee;
  }

  // An isolated connection whose far end claims `claimed`.
  Scripted* ConnectIsolated(const NodeName& claimed, const ports::PortRef& port) {
    PlatformChannel pair;
    Scripted* isolated = FarEnd(pair);
    controller_->ConnectIsolated(ConnectionParams(pair.TakeLocalEndpoint()), port, "");
    EXPECT_TRUE(isolated->peer->WaitFor("accept-peer"));
    const Arrival offer = isolated->peer->Get("accept-peer");
    const base::RefPtr<NodeChannel> before = controller_->FindPeerChannel(claimed);
    isolated->far_end->SendAcceptPeer(claimed, offer.token, PortName(1, 1));
    // Registered, or refused.
    EXPECT_TRUE(Poll([&] {
      if (isolated->peer->Has("error")) return true;
      base::RefPtr<NodeChannel> now = controller_->FindPeerChannel(claimed);
      return now && now != before;
    }));
    return isolated;
  }

  void BecomeBroker() {
    VyroConfiguration configuration = GetConfiguration();
    configuration.is_broker_process = 1;
    SetConfiguration(configuration);
  }

  ports::PortRef NewPortPair(ports::PortRef* other) {
    ports::PortRef port;
    controller_->node()->CreatePortPair(&port, other);
    return port;
  }
  // Polls `condition` until it holds, within the tests' time limit: for
  // state that changes on the IO thread with no event of its own.
  static bool Poll(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
      if (condition()) return true;
      ::Sleep(1);
    }
    return condition();
  }
  bool PeerClosed(const ports::PortRef& port) {
    return Poll([&] {
      ports::PortStatus status;
      return controller_->node()->GetPortStatus(port, &status) == ports::kPortsOk &&
             status.peer_closed;
    });
  }

  // The controller still serves `bystander`: an event sent to it arrives.
  void ExpectServed(const NodeName& name, Scripted* bystander) {
    const size_t before = bystander->peer->Count("event");
    controller_->SendEventToPeer(
        name, std::make_unique<ports::ReadAckEvent>(PortName(5, 5), PortName(6, 6), 1, 1));
    EXPECT_TRUE(bystander->peer->WaitUntil([&] { return bystander->peer->Count("event") > before; }))
        << "the bystander is still served";
  }

  static std::unique_ptr<ChannelMessage> EventMessage(const ports::PortsEvent& event) {
    void* data = nullptr;
    std::unique_ptr<ChannelMessage> message =
        NodeChannel::NewEventMessage(0, event.GetSerializedSize(), &data, 0);
    event.Serialize(data);
    return message;
  }
  // A port of the controller whose peer is `port` of `node`.
  ports::PortRef RemotePort(const NodeName& node, const PortName& port) {
    ports::PortRef ref;
    EXPECT_EQ(controller_->node()->CreateUninitializedPort(&ref), ports::kPortsOk);
    EXPECT_EQ(controller_->node()->InitializePort(ref, node, port, node, port), ports::kPortsOk);
    return ref;
  }

  static std::unique_ptr<ChannelMessage> BypassProxyMessage(const NodeName& proxy_node,
                                                            const PortName& proxy_port) {
    ports::BypassProxyEvent event(ports::kInvalidPortName, ports::kInvalidPortName,
                                  ports::kInvalidSequenceNum, proxy_node, proxy_port,
                                  ports::kInvalidNodeName, ports::kInvalidPortName);
    void* data = nullptr;
    std::unique_ptr<ChannelMessage> message =
        NodeChannel::NewEventMessage(0, event.GetSerializedSize(), &data, 0);
    event.Serialize(data);
    return message;
  }

  test::IOThreadForTest io_;
  NodeController* controller_ = nullptr;
  std::vector<std::unique_ptr<NodeController>> controllers_;
  std::vector<std::unique_ptr<Scripted>> scripted_;
  VyroConfiguration saved_configuration_;
};

// kAcceptInvitee is taken once, on the inviter's channel, naming an inviter
// that is neither zero nor this node.
TEST_F(NodeControllerHandlersTest, AcceptInviteeOnlyFromTheInviterWithAUsableName) {
  struct Case {
    const char* name;
    bool ours;  // the inviter's name is the controller's own
    NodeName inviter;
    bool accepted;
  };
  const Case cases[] = {
      {"a fresh name", false, kInviter, true},
      {"the zero name", false, NodeName(), false},
      {"our own name", true, NodeName(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewController();
    Scripted* inviter = AcceptDirect();
    inviter->far_end->SendAcceptInvitee(c.ours ? controller_->name() : c.inviter, NodeName(9, 9));
    ASSERT_TRUE(inviter->peer->WaitFor(c.accepted ? "accept-invitation" : "error"));
    if (!c.accepted) continue;
    EXPECT_EQ(inviter->peer->Get("accept-invitation").name, controller_->name());
    // The second one drops the inviter.
    inviter->far_end->SendAcceptInvitee(kInviter, NodeName(9, 9));
    EXPECT_TRUE(inviter->peer->WaitFor("error"));
  }

  // From a peer that is not the inviter: that peer is dropped, the others
  // are served.
  NewController();
  Scripted* peer = Link(kPeer);
  Scripted* bystander = Link(kOther);
  peer->far_end->SendAcceptInvitee(kInviter, NodeName(9, 9));
  EXPECT_TRUE(peer->peer->WaitFor("error"));
  EXPECT_FALSE(controller_->FindPeerChannel(kPeer));
  ExpectServed(kOther, bystander);
}

// kAcceptBrokerClient: only outside the broker, from the inviter, naming a
// broker. When the broker is the inviter, one peer is registered and the
// merges asked for before are sent over its channel, in order.
TEST_F(NodeControllerHandlersTest, AcceptBrokerClientFromTheInviterRegistersItAndSendsTheMerges) {
  Scripted* inviter = AcceptDirect();
  ports::PortRef a_peer, b_peer;
  ports::PortRef a = NewPortPair(&a_peer);
  ports::PortRef b = NewPortPair(&b_peer);
  controller_->MergePortWithInviter("first", a);
  controller_->MergePortWithInviter("second", b);
  inviter->far_end->SendAcceptInvitee(kInviter, NodeName(9, 9));
  ASSERT_TRUE(inviter->peer->WaitFor("accept-invitation"));
  EXPECT_FALSE(inviter->peer->Has("merge first"));
  inviter->far_end->SendAcceptBrokerClient(kInviter, PlatformHandle(), 0);
  ASSERT_TRUE(inviter->peer->WaitFor("merge second"));
  EXPECT_TRUE(inviter->peer->Has("merge first"));
  EXPECT_TRUE(controller_->FindPeerChannel(kInviter));
  // A later merge finds the inviter's channel itself.
  ports::PortRef c_peer;
  ports::PortRef c = NewPortPair(&c_peer);
  controller_->MergePortWithInviter("third", c);
  EXPECT_TRUE(inviter->peer->WaitFor("merge third"));

  struct Case {
    const char* name;
    bool in_broker;
    bool from_other;
    NodeName broker;
  };
  const Case cases[] = {
      {"in the broker", true, false, kInviter},
      {"from another node than the inviter", false, true, kInviter},
      {"with a zero broker name", false, false, NodeName()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewController();
    if (c.in_broker) BecomeBroker();
    Scripted* refused_inviter = AcceptDirect();
    refused_inviter->far_end->SendAcceptInvitee(kInviter, NodeName(9, 9));
    ASSERT_TRUE(refused_inviter->peer->WaitFor("accept-invitation"));
    Scripted* sender = c.from_other ? Link(kPeer) : refused_inviter;
    sender->far_end->SendAcceptBrokerClient(c.broker, PlatformHandle(), 0);
    EXPECT_TRUE(sender->peer->WaitFor("error"));
    EXPECT_FALSE(controller_->FindPeerChannel(kInviter));
    SetConfiguration(saved_configuration_);
  }
}

// kAcceptInvitation: the token of the channel, and a name nobody holds or
// held. A refused invitee is dropped and the ports reserved for it closed;
// an accepted one becomes a peer and, with this node its broker, hears so.
TEST_F(NodeControllerHandlersTest, AcceptInvitationRefusesTokensAndNamesThatAreNotTheInvitees) {
  struct Case {
    const char* name;
    bool wrong_token;
    int claimed;  // 0 kInvitee, 1 zero, 2 our own, 3 a peer's, 4 a retired one
    bool accepted;
  };
  const Case cases[] = {
      {"a fresh name", false, 0, true},
      {"another token", true, 0, false},
      {"the zero name", false, 1, false},
      {"our own name", false, 2, false},
      {"a current peer's name", false, 3, false},
      {"a retired name", false, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewController();
    Scripted* bystander = Link(kOther);
    Link(kPeer);
    Link(kClient);
    ASSERT_TRUE(io_.Run([&] { controller_->RemovePeer(kClient, nullptr); }));
    ports::PortRef host_end;
    ports::PortRef reserved = NewPortPair(&host_end);
    Scripted* invitee = InviteDirect(reserved);
    const Arrival offer = invitee->peer->Get("accept-invitee");
    EXPECT_EQ(offer.name, controller_->name());
    const NodeName claims[] = {kInvitee, NodeName(), controller_->name(), kPeer, kClient};
    invitee->far_end->SendAcceptInvitation(c.wrong_token ? NodeName(8, 8) : offer.token,
                                           claims[c.claimed]);
    if (c.accepted) {
      ASSERT_TRUE(invitee->peer->WaitFor("accept-broker-client"));
      EXPECT_EQ(invitee->peer->Get("accept-broker-client").name, controller_->name());
      EXPECT_TRUE(controller_->FindPeerChannel(kInvitee));
      // Its merge request meets the reserved port.
      invitee->far_end->SendRequestPortMerge(PortName(3, 3), "x");
      ASSERT_TRUE(io_.Flush());
    } else {
      EXPECT_TRUE(invitee->peer->WaitFor("error"));
      EXPECT_TRUE(PeerClosed(host_end)) << "the host's end sees the reserved port closed";
      EXPECT_TRUE(controller_->FindPeerChannel(kPeer)) << "the real holder of a name stays";
    }
    ExpectServed(kOther, bystander);
    controller_->ClosePort(host_end);
  }
}

// kAddBrokerClient and kBrokerClientAdded: the broker's and the broker
// channel's alone.
TEST_F(NodeControllerHandlersTest, BrokerClientMessagesComeOnlyWhereTheyBelong) {
  // In a non-broker, kAddBrokerClient is ignored.
  Scripted* peer = Link(kPeer);
  peer->far_end->SendAddBrokerClient(kClient, test::SelfAsPeer());
  ASSERT_TRUE(io_.Flush());
  ASSERT_TRUE(io_.Flush());
  EXPECT_FALSE(controller_->FindPeerChannel(kClient));
  ExpectServed(kPeer, peer);

  // In the broker, a known client is refused with the error line.
  NewController();
  BecomeBroker();
  Scripted* inviter = Link(kPeer);
  Scripted* client = Link(kClient);
  {
    base::test::ScopedStderrCapture capture;
    inviter->far_end->SendAddBrokerClient(kClient, test::SelfAsPeer());
    EXPECT_TRUE(inviter->peer->WaitFor("error"));
    EXPECT_NE(capture.Text().find("Ignoring AddBrokerClient for known client."),
              std::string::npos);
  }
  ExpectServed(kClient, client);
  // A new client is registered and its pipe goes to the inviter.
  Scripted* other_inviter = Link(kOther);
  other_inviter->far_end->SendAddBrokerClient(kInvitee, test::SelfAsPeer());
  ASSERT_TRUE(other_inviter->peer->WaitFor("broker-client-added"));
  EXPECT_TRUE(other_inviter->peer->Get("broker-client-added").handle);
  EXPECT_TRUE(controller_->FindPeerChannel(kInvitee));
  // A client's process handle without the right to duplicate handles would
  // stop the broker at the first handle moved into the client: it counts as
  // none, so nothing is registered or sent.
  base::Process limited(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      ::GetCurrentProcessId()));
  ASSERT_TRUE(limited.IsValid());
  other_inviter->far_end->SendAddBrokerClient(kIsolated, std::move(limited));
  ASSERT_TRUE(io_.Flush());
  ASSERT_TRUE(io_.Flush());
  EXPECT_FALSE(controller_->FindPeerChannel(kIsolated));
  EXPECT_EQ(other_inviter->peer->Count("broker-client-added"), 1u);
  ExpectServed(kOther, other_inviter);
  SetConfiguration(saved_configuration_);

  // kBrokerClientAdded from anyone but the broker is ignored; from the
  // broker it reaches the client as its kAcceptBrokerClient.
  NewController();
  Scripted* broker = Link(kBroker);
  controller_->SetBrokerNameForTesting(kBroker);
  Scripted* not_broker = Link(kPeer);
  Scripted* invited = Link(kClient);
  PlatformChannel pipe;
  not_broker->far_end->SendBrokerClientAdded(kClient, pipe.TakeLocalEndpoint().TakePlatformHandle());
  ASSERT_TRUE(io_.Flush());
  broker->far_end->SendBrokerClientAdded(kClient, pipe.TakeRemoteEndpoint().TakePlatformHandle());
  ASSERT_TRUE(invited->peer->WaitFor("accept-broker-client"));
  EXPECT_EQ(invited->peer->Count("accept-broker-client"), 1u);
  EXPECT_EQ(invited->peer->Get("accept-broker-client").name, kBroker);
  EXPECT_TRUE(invited->peer->Get("accept-broker-client").handle);
  EXPECT_TRUE(controller_->FindPeerChannel(kPeer));
}

// Introductions, relays and broadcasts: the broker's business, never an
// isolated peer's, and a broadcast only of the sender's own dead proxy.
TEST_F(NodeControllerHandlersTest, IntroductionsRelaysAndBroadcastsAreRefusedWhereTheyDoNotBelong) {
  // In the broker: an introduction to an unknown node carries no pipe; to a
  // known one, each side gets an end.
  BecomeBroker();
  Scripted* requester = Link(kPeer);
  Scripted* known = Link(kOther);
  requester->far_end->SendRequestIntroduction(kClient);
  ASSERT_TRUE(requester->peer->WaitFor("introduce"));
  EXPECT_FALSE(requester->peer->Get("introduce").handle);
  requester->far_end->SendRequestIntroduction(kOther);
  ASSERT_TRUE(known->peer->WaitFor("introduce"));
  EXPECT_TRUE(known->peer->Get("introduce").handle);
  EXPECT_EQ(known->peer->Get("introduce").name, kPeer);
  // A peer whose process the broker does not hold could take no pipe end:
  // introduced to nobody, whichever side asks, and it gets no end.
  Scripted* by_name = Link(kInviter, /*with_process=*/false);
  requester->far_end->SendRequestIntroduction(kInviter);
  ASSERT_TRUE(requester->peer->WaitUntil([&] { return requester->peer->Count("introduce") == 3; }));
  EXPECT_FALSE(requester->peer->Get("introduce").handle);
  by_name->far_end->SendRequestIntroduction(kPeer);
  ASSERT_TRUE(by_name->peer->WaitFor("introduce"));
  EXPECT_FALSE(by_name->peer->Get("introduce").handle);
  ASSERT_TRUE(io_.Flush());
  EXPECT_EQ(by_name->peer->Count("introduce"), 1u);
  EXPECT_EQ(requester->peer->Count("introduce"), 3u);

  // A relay addressed to the broker itself is an event for it: here the
  // closure of a port's peer on the sender's node.
  ports::PortRef target = RemotePort(kPeer, PortName(0x71, 0x71));
  requester->far_end->SendRelayEventMessage(
      controller_->name(), EventMessage(ports::PeerClosedEvent(target.name(), PortName(0x71, 0x71),
                                                               1, 0)));
  EXPECT_TRUE(PeerClosed(target));
  controller_->ClosePort(target);
  // A relay of a user message with a handle and a carried port for a peer
  // whose process the broker does not hold: the handle cannot be moved on
  // (its value here means nothing there, and such a peer refuses handles
  // from us), so the message is dropped with its error line. The peer gets
  // in its place, as relayed from the sender, the closure of the pipe; the
  // sender is told that the proxy the carried port left is dead; what
  // follows still arrives.
  Scripted* without_process = Link(kInvitee, /*with_process=*/false);
  {
    base::test::ScopedStderrCapture capture;
    ports::UserMessageEvent user_event(1);
    user_event.set_port_name(PortName(0x81, 0x81));
    user_event.set_from_port(PortName(0x82, 0x82));
    user_event.set_control_seq(3);
    user_event.set_sequence_num(2);
    user_event.ports()[0] = PortName(0x83, 0x83);
    ports::PortDescriptor& carried = user_event.port_descriptors()[0];
    carried.peer_node = kPeer;
    carried.peer_port = PortName(0x84, 0x84);
    carried.referring_node = kPeer;
    carried.referring_port = PortName(0x85, 0x85);
    void* data = nullptr;
    std::unique_ptr<ChannelMessage> with_handle =
        NodeChannel::NewEventMessage(0, user_event.GetSerializedSize(), &data, 1);
    user_event.Serialize(data);
    std::vector<PlatformHandle> handles;
    handles.emplace_back(base::win::ScopedHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr)));
    with_handle->AttachHandles(std::move(handles));
    const size_t events_before = requester->peer->Count("event");
    requester->far_end->SendRelayEventMessage(kInvitee, std::move(with_handle));
    const ports::ReadAckEvent ack(PortName(5, 5), PortName(6, 6), 1, 1);
    requester->far_end->SendRelayEventMessage(kInvitee, EventMessage(ack));
    ASSERT_TRUE(without_process->peer->WaitUntil(
        [&] { return without_process->peer->Count("from-relay") >= 2; }));
    ASSERT_TRUE(requester->peer->WaitUntil(
        [&] { return requester->peer->Count("event") > events_before; }));
    ASSERT_TRUE(io_.Flush());
    EXPECT_EQ(without_process->peer->Count("from-relay"), 2u) << "the closure, then the ack";
    EXPECT_EQ(without_process->peer->Get("from-relay").name, kPeer);
    EXPECT_FALSE(without_process->peer->Get("from-relay").handle);
    EXPECT_EQ(requester->peer->Count("event"), events_before + 1) << "one dead proxy";
    EXPECT_NE(capture.Text().find("Dropping a relayed message with handles for node"),
              std::string::npos)
        << capture.Text();
  }
  ExpectServed(kPeer, requester);
  // A broadcast of another node's proxy would destroy live ports: refused.
  requester->far_end->SendBroadcastEvent(BypassProxyMessage(kOther, PortName(2, 2)));
  EXPECT_TRUE(requester->peer->WaitFor("error"));
  EXPECT_FALSE(known->peer->Has("event")) << "nothing was broadcast";
  // The sender's own proxy is broadcast to every peer.
  Scripted* announcer = Link(kClient);
  announcer->far_end->SendBroadcastEvent(BypassProxyMessage(kClient, PortName(2, 2)));
  EXPECT_TRUE(known->peer->WaitFor("event"));
  // An isolated peer introduces nothing and broadcasts nothing.
  ports::PortRef iso_peer;
  ports::PortRef iso = NewPortPair(&iso_peer);
  Scripted* isolated = ConnectIsolated(kIsolated, iso);
  ASSERT_TRUE(controller_->FindPeerChannel(kIsolated));
  isolated->far_end->SendRequestIntroduction(kOther);
  EXPECT_TRUE(isolated->peer->WaitFor("error"));
  ExpectServed(kOther, known);
  SetConfiguration(saved_configuration_);

  // Outside the broker, with a broker: relays are refused, relayed messages
  // are taken only from the broker, each with its error line.
  NewController();
  Scripted* broker = Link(kBroker);
  controller_->SetBrokerNameForTesting(kBroker);
  struct Case {
    const char* name;
    const char* line;
    bool relay;
    NodeName sender;
  };
  const Case cases[] = {
      {"a relay request", "Non-broker refusing to relay message.", true, kPeer},
      {"a relayed message not from the broker", "Refusing relayed message from non-broker node.",
       false, kClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted* sender = Link(c.sender);
    base::test::ScopedStderrCapture capture;
    if (c.relay) {
      sender->far_end->SendRelayEventMessage(kOther, BypassProxyMessage(kPeer, PortName(2, 2)));
    } else {
      sender->far_end->SendEventMessageFromRelay(kOther, BypassProxyMessage(kPeer, PortName(2, 2)));
    }
    EXPECT_TRUE(sender->peer->WaitFor("error"));
    EXPECT_NE(capture.Text().find(c.line), std::string::npos);
    EXPECT_FALSE(controller_->FindPeerChannel(c.sender));
  }
  // An introduction without a pipe: what waited for that node is dropped
  // and the node counts as lost.
  ports::PortRef unknown_port = RemotePort(kOther, PortName(0x72, 0x72));
  controller_->SendEventToPeer(
      kOther, std::make_unique<ports::ReadAckEvent>(PortName(5, 5), PortName(6, 6), 1, 1));
  ASSERT_TRUE(broker->peer->WaitFor("request-introduction"));
  EXPECT_EQ(controller_->IntroductionBacklogSizeForTesting(kOther), 1u);
  broker->far_end->SendIntroduce(kOther, PlatformHandle(), 0);
  EXPECT_TRUE(PeerClosed(unknown_port));
  EXPECT_EQ(controller_->IntroductionBacklogSizeForTesting(kOther), 0u);
  controller_->ClosePort(unknown_port);
  // Introductions come from the broker only.
  Scripted* impostor = Link(kInvitee);
  PlatformChannel pair;
  impostor->far_end->SendIntroduce(kOther, pair.TakeLocalEndpoint().TakePlatformHandle(), 0);
  EXPECT_TRUE(impostor->peer->WaitFor("error"));
  EXPECT_FALSE(controller_->FindPeerChannel(kOther));
  ExpectServed(kBroker, broker);
  controller_->ClosePort(iso_peer);
}

// A relayed event the broker claims came from this node itself, or from no
// node, is the broker's malformed message: the broker goes, and no port of
// this node is closed as if this node were lost.
TEST_F(NodeControllerHandlersTest, ARelayedEventFromThisNodeOrNoNodeDropsTheBrokerAlone) {
  ports::PortRef local_peer;
  ports::PortRef local = NewPortPair(&local_peer);
  const NodeName kBrokers[] = {kBroker, NodeName(0x23, 3)};
  const NodeName kSources[] = {controller_->name(), NodeName()};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "this node" : "no node");
    Scripted* broker = Link(kBrokers[i]);
    controller_->SetBrokerNameForTesting(kBrokers[i]);
    // Bytes that are no port event.
    std::unique_ptr<ChannelMessage> garbage = ChannelMessage::Create(16, 0);
    std::memset(garbage->WritablePayload(), 0, 16);
    broker->far_end->SendEventMessageFromRelay(kSources[i], std::move(garbage));
    EXPECT_TRUE(broker->peer->WaitFor("error"));
    EXPECT_FALSE(controller_->FindPeerChannel(kBrokers[i]));
    ASSERT_TRUE(io_.Flush());
    ports::PortStatus status;
    ASSERT_EQ(controller_->node()->GetPortStatus(local, &status), ports::kPortsOk);
    EXPECT_FALSE(status.peer_closed);
  }
  controller_->ClosePort(local);
  controller_->ClosePort(local_peer);
}

// The broker's dead-proxy announcements come as plain events. One that
// names a proxy of this node (an echo of our own broadcast) is ignored; one
// that names no port is the broker's malformed message: the broker goes.
// Neither closes a pipe within this node, such as a pipe whose far end is
// still on its way to an isolated peer.
TEST_F(NodeControllerHandlersTest, ADeadProxyAnnouncementLeavesThePipesWithinThisNodeAlone) {
  ports::PortRef local_peer;
  ports::PortRef local = NewPortPair(&local_peer);
  Scripted* broker = Link(kBroker);
  controller_->SetBrokerNameForTesting(kBroker);
  const auto expect_open = [&] {
    ASSERT_TRUE(io_.Flush());
    for (const ports::PortRef& port : {local, local_peer}) {
      ports::PortStatus status;
      ASSERT_EQ(controller_->node()->GetPortStatus(port, &status), ports::kPortsOk);
      EXPECT_FALSE(status.peer_closed);
    }
  };
  broker->far_end->SendEventMessage(BypassProxyMessage(controller_->name(), local_peer.name()));
  expect_open();
  ExpectServed(kBroker, broker);
  EXPECT_FALSE(broker->peer->Has("error"));

  broker->far_end->SendEventMessage(BypassProxyMessage(controller_->name(), PortName()));
  EXPECT_TRUE(broker->peer->WaitFor("error"));
  EXPECT_FALSE(controller_->FindPeerChannel(kBroker));
  expect_open();
  controller_->ClosePort(local);
  controller_->ClosePort(local_peer);
}

// kAcceptPeer: never zero, never the name of a node that joined otherwise;
// an earlier isolated connection to the same node is replaced.
TEST_F(NodeControllerHandlersTest, AnIsolatedPeerCannotTakeANameItWasNotGiven) {
  Scripted* bystander = Link(kPeer);
  controller_->SetBrokerNameForTesting(kBroker);
  Link(kBroker);
  for (const NodeName& claimed : {NodeName(), kPeer, kBroker}) {
    SCOPED_TRACE(claimed.v1);
    ports::PortRef host_end;
    ports::PortRef port = NewPortPair(&host_end);
    Scripted* isolated = ConnectIsolated(claimed, port);
    EXPECT_TRUE(isolated->peer->WaitFor("error"));
    EXPECT_TRUE(PeerClosed(host_end));
    EXPECT_TRUE(controller_->FindPeerChannel(kPeer));
    EXPECT_TRUE(controller_->FindPeerChannel(kBroker));
    controller_->ClosePort(host_end);
  }
  // A fresh name is registered; a second isolated connection of the same
  // node replaces the first.
  ports::PortRef first_host, second_host;
  ports::PortRef first = NewPortPair(&first_host);
  ports::PortRef second = NewPortPair(&second_host);
  Scripted* one = ConnectIsolated(kIsolated, first);
  ASSERT_TRUE(controller_->FindPeerChannel(kIsolated));
  Scripted* two = ConnectIsolated(kIsolated, second);
  EXPECT_TRUE(one->peer->WaitFor("error")) << "the first connection is dropped";
  EXPECT_FALSE(two->peer->Has("error"));
  EXPECT_TRUE(controller_->FindPeerChannel(kIsolated)) << "the second one holds the name";
  ExpectServed(kPeer, bystander);
  for (const ports::PortRef& p : {first, first_host, second_host, second}) controller_->ClosePort(p);
}

// Accepting a second invitation disconnects everything of the first.
TEST_F(NodeControllerHandlersTest, ASecondAcceptedInvitationDisconnectsEveryPeerFirst) {
  Scripted* first = AcceptDirect();
  first->far_end->SendAcceptInvitee(kInviter, NodeName(9, 9));
  ASSERT_TRUE(first->peer->WaitFor("accept-invitation"));
  Scripted* peer = Link(kPeer);
  Scripted* second = AcceptDirect();
  EXPECT_TRUE(peer->peer->WaitFor("error"));
  EXPECT_TRUE(first->peer->WaitFor("error"));
  EXPECT_FALSE(controller_->FindPeerChannel(kPeer));
  // The new inviter is heard.
  second->far_end->SendAcceptInvitee(kOther, NodeName(9, 9));
  EXPECT_TRUE(second->peer->WaitFor("accept-invitation"));
}

// An inviter whose channel is gone refuses every merge: the port closes.
TEST_F(NodeControllerHandlersTest, AMergeAfterTheInviterFailedClosesItsPort) {
  Scripted* inviter = AcceptDirect();
  inviter->far_end->SendAcceptInvitee(kInviter, NodeName(9, 9));
  ASSERT_TRUE(inviter->peer->WaitFor("accept-invitation"));
  inviter->far_end->ShutDown();
  ASSERT_TRUE(io_.Flush());
  ports::PortRef queued_peer;
  ports::PortRef queued = NewPortPair(&queued_peer);
  // The failure may still be on its way: either way the merge ends closed.
  controller_->MergePortWithInviter("late", queued);
  EXPECT_TRUE(PeerClosed(queued_peer));
  controller_->ClosePort(queued_peer);
}

// A merge request the inviter received but never answered: when the
// inviter goes, the port waiting for it is closed, so the host's end sees
// its peer gone instead of waiting for good.
TEST_F(NodeControllerHandlersTest, AMergeTheInviterNeverAnsweredClosesItsPortWhenTheInviterGoes) {
  Scripted* inviter = AcceptDirect();
  ports::PortRef waiting_peer;
  ports::PortRef waiting = NewPortPair(&waiting_peer);
  controller_->MergePortWithInviter("unanswered", waiting);
  inviter->far_end->SendAcceptInvitee(kInviter, NodeName(9, 9));
  ASSERT_TRUE(inviter->peer->WaitFor("accept-invitation"));
  inviter->far_end->SendAcceptBrokerClient(kInviter, PlatformHandle(), 0);
  ASSERT_TRUE(inviter->peer->WaitFor("merge unanswered"));
  inviter->far_end->ShutDown();
  EXPECT_TRUE(PeerClosed(waiting_peer));
  controller_->ClosePort(waiting_peer);
}

// What an invitation's error handler heard, on the IO thread.
class ErrorRecorder {
 public:
  ErrorRecorder() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~ErrorRecorder() { ::CloseHandle(event_); }
  ErrorRecorder(const ErrorRecorder&) = delete;
  ErrorRecorder& operator=(const ErrorRecorder&) = delete;

  // The recorder must outlive whatever may still run the callback: the
  // invitation, and the broker host that holds a copy for malformed data.
  ProcessErrorCallback Callback() {
    return base::BindRepeating(
        [](ErrorRecorder* recorder, const std::string& error) {
          base::AutoLock hold(recorder->lock_);
          recorder->errors_.push_back(error);
          ::SetEvent(recorder->event_);
        },
        this);
  }
  bool WaitForOne() {
    return test::WaitFor(event_, [&] {
      base::AutoLock hold(lock_);
      return !errors_.empty();
    });
  }
  std::vector<std::string> errors() {
    base::AutoLock hold(lock_);
    return errors_;
  }

 private:
  HANDLE event_;
  base::Lock lock_;
  std::vector<std::string> errors_;
};

// An invitation by pipe name whose wait for the invitee ends without an
// endpoint (the client connected and left before the listener looked)
// ends through its error handler, closing its reserved port: the host's
// end sees closure instead of waiting for an invitee that cannot come.
TEST_F(NodeControllerHandlersTest, ANamedPipeWaitWithoutAnEndpointEndsTheInvitation) {
  BecomeBroker();
  ErrorRecorder recorder;
  ports::PortRef host_end;
  ports::PortRef reserved = NewPortPair(&host_end);
  PlatformChannel transport;
  controller_->SendBrokerClientInvitation(base::Process(),
                                          ConnectionParams(transport.TakeLocalEndpoint()),
                                          {{"x", reserved}}, recorder.Callback());
  // The pipe name has been written and the listener waits.
  ASSERT_TRUE(io_.Flush());

  // Hold the IO thread while a client connects and leaves: the listener
  // sees its event only afterwards, when the client has gone.
  base::WaitableEvent holding(base::WaitableEventResetPolicy::kManual,
                              base::WaitableEventInitialState::kNotSignaled);
  base::WaitableEvent release(base::WaitableEventResetPolicy::kManual,
                              base::WaitableEventInitialState::kNotSignaled);
  io_.runner()->PostTask(FROM_HERE, base::BindOnce(
                                        [](base::WaitableEvent* holding,
                                           base::WaitableEvent* release) {
                                          holding->Signal();
                                          release->TimedWait(
                                              base::TimeSpan::FromMilliseconds(test::kTestWaitMs));
                                        },
                                        &holding, &release));
  ASSERT_TRUE(holding.TimedWait(base::TimeSpan::FromMilliseconds(test::kTestWaitMs)));
  {
    // Reads the broker initialisation and connects to the pipe it names.
    BrokerClient invitee(transport.TakeRemoteEndpoint().TakePlatformHandle(),
                         /*wait_for_initialization=*/true);
    EXPECT_TRUE(invitee.inviter_endpoint_by_name());
    PlatformChannelEndpoint connected = invitee.TakeInviterEndpoint();
    EXPECT_TRUE(connected.is_valid()) << "the client reached the named pipe";
    connected.reset();
    release.Signal();

    ASSERT_TRUE(recorder.WaitForOne());
    EXPECT_EQ(recorder.errors(), std::vector<std::string>{"Unable to establish Vyro channel"});
    EXPECT_TRUE(PeerClosed(host_end)) << "the reserved port is closed";
  }
  ASSERT_TRUE(io_.Flush());
  EXPECT_EQ(recorder.errors().size(), 1u) << "the invitation ends once";
  controller_->ClosePort(host_end);
}

// An invitation whose node channel cannot be made ends through its error
// handler with its reserved port closed: here the invitee has terminated
// before the pipe for the node channel could be moved into it.
TEST_F(NodeControllerHandlersTest, AChannelThatCannotBeMadeEndsTheInvitation) {
  BecomeBroker();
  ErrorRecorder recorder;
  ports::PortRef host_end;
  ports::PortRef reserved = NewPortPair(&host_end);
  // The invitee: this program, started suspended and ended before it ran.
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring command_line = L"\"" + std::wstring(path, length) + L"\" --gtest_list_tests";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(::CreateProcessW(path, command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED, nullptr, nullptr, &startup, &info));
  ::CloseHandle(info.hThread);
  base::Process invitee(info.hProcess);
  ASSERT_TRUE(::TerminateProcess(invitee.Handle(), 1));
  ASSERT_EQ(::WaitForSingleObject(invitee.Handle(), test::kTestWaitMs), WAIT_OBJECT_0);

  PlatformChannel transport;
  controller_->SendBrokerClientInvitation(std::move(invitee),
                                          ConnectionParams(transport.TakeLocalEndpoint()),
                                          {{"x", reserved}}, recorder.Callback());
  ASSERT_TRUE(recorder.WaitForOne());
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"Unable to establish Vyro channel"});
  EXPECT_TRUE(PeerClosed(host_end)) << "the reserved port is closed";
  ASSERT_TRUE(io_.Flush());
  EXPECT_EQ(recorder.errors().size(), 1u) << "the invitation ends once";
  controller_->ClosePort(host_end);
}

}  // namespace
}  // namespace vyro::core

namespace vyro::core {
namespace {

// Shut-down runs at once while every port is local or receiving, and
// otherwise once a later peer removal finds it so; a second request drops
// the first callback unrun.
TEST_F(NodeControllerHandlersTest, ShutDownWaitsUntilEveryPortIsLocalOrReceiving) {
  int first = 0;
  int second = 0;
  auto count = [](int* runs) { return base::BindOnce([](int* n) { ++*n; }, runs); };
  controller_->RequestShutdown(count(&first));
  EXPECT_EQ(first, 1) << "idle: the callback runs before the request returns";

  ports::PortRef pending;
  ASSERT_EQ(controller_->node()->CreateUninitializedPort(&pending), ports::kPortsOk);
  controller_->RequestShutdown(count(&first));
  controller_->RequestShutdown(count(&second));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  ASSERT_EQ(controller_->node()->InitializePort(pending, controller_->name(), PortName(4, 4),
                                                controller_->name(), PortName(4, 4)),
            ports::kPortsOk);
  ASSERT_TRUE(io_.Run([&] { controller_->RemovePeer(kOther, nullptr); }));
  EXPECT_EQ(second, 1) << "the peer removal found every port local";
  EXPECT_EQ(first, 1) << "the replaced callback never runs";
  controller_->ClosePort(pending);
}

}  // namespace
}  // namespace vyro::core
