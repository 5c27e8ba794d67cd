// The node controller's peers and routing, against scripted peers: each
// peer is a real NodeChannel on the far_end end of a pipe pair, whose delegate
// records what arrives, driven by the test.
#include "vyro/core/node_controller.h"

#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"
#include "vyro/core/configuration.h"
#include "vyro/core/core.h"
#include "vyro/core/message_pipe_dispatcher.h"
#include "vyro/core/node_channel.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/test/core_test_util.h"
#include "vyro/core/test/io_thread_for_test.h"
#include "vyro/core/test/null_node_channel_delegate.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/core/user_message_impl.h"
#include "vyro/public/cpp/platform/platform_channel.h"

namespace vyro::core {
namespace {

using ports::NodeName;
using ports::PortName;

const NodeName kPeer(0x11, 1);
const NodeName kBroker(0x22, 2);
const NodeName kUnknown(0x33, 3);

// What arrived at one scripted peer.
struct Arrival {
  std::string what;
  NodeName name;  // the destination of a relay, the node of an introduction
  uint64_t handles = 0;
  uint64_t seq = 0;  // the acknowledged sequence number of a read-ack event
  // A peer-closed event: its target and sending ports, control number and
  // last sequence number.
  bool peer_closed = false;
  PortName port;
  PortName from_port;
  uint64_t control_seq = 0;
  uint64_t last_seq = 0;
};

class ScriptedPeer : public test::NullNodeChannelDelegate {
 public:
  ScriptedPeer() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~ScriptedPeer() override { ::CloseHandle(event_); }

  bool WaitForArrivals(size_t count) {
    return test::WaitFor(event_, [&] {
      base::AutoLock hold(lock_);
      return arrivals_.size() >= count;
    });
  }
  // Waits for an arrival that `match` accepts.
  bool WaitForArrival(const std::function<bool(const Arrival&)>& match) {
    return test::WaitFor(event_, [&] {
      base::AutoLock hold(lock_);
      for (const Arrival& arrival : arrivals_) {
        if (match(arrival)) return true;
      }
      return false;
    });
  }
  std::vector<Arrival> arrivals() {
    base::AutoLock hold(lock_);
    return arrivals_;
  }

  void HandleEventMessage(const NodeName&, std::unique_ptr<ChannelMessage> message) override {
    Record("event", NodeName(), message.get());
  }
  void HandleRelayEventMessage(const NodeName&, HANDLE, const NodeName& destination,
                               std::unique_ptr<ChannelMessage> message) override {
    Record("relay", destination, message.get());
  }
  void HandleRequestIntroduction(const NodeName&, const NodeName& name) override {
    Record("introduction", name, nullptr);
  }
  void HandleBroadcast(const NodeName&, std::unique_ptr<ChannelMessage> message) override {
    Record("broadcast", NodeName(), message.get());
  }
  void OnChannelError(const NodeName&, NodeChannel*) override { Record("error", NodeName(), nullptr); }

 private:
  void Record(const char* what, const NodeName& name, ChannelMessage* message) {
    Arrival arrival{what, name};
    if (message) {
      arrival.handles = message->AttachedHandleCount();
      const void* data = nullptr;
      uint64_t size = 0;
      if (NodeChannel::EventDataOf(*message, &data, &size)) {
        std::unique_ptr<ports::PortsEvent> event = ports::PortsEvent::Deserialize(data, size);
        if (event && event->type() == ports::PortsEvent::Type::kReadAck) {
          arrival.seq = static_cast<ports::ReadAckEvent*>(event.get())->seq_acknowledged();
        }
        if (event && event->type() == ports::PortsEvent::Type::kPeerClosed) {
          arrival.peer_closed = true;
          arrival.port = event->port_name();
          arrival.from_port = event->from_port();
          arrival.control_seq = event->control_seq();
          arrival.last_seq = static_cast<ports::PeerClosedEvent*>(event.get())->last_seq();
        }
      }
    }
    base::AutoLock hold(lock_);
    arrivals_.push_back(arrival);
    ::SetEvent(event_);
  }

  HANDLE event_;
  base::Lock lock_;
  std::vector<Arrival> arrivals_;
};

// A kind that travels as one platform handle (an event) and nothing else.
class HandleCarrier : public Dispatcher {
 public:
  DispatcherType GetType() const override { return DispatcherType::kPlatformHandle; }
  VyroResult Close() override { return kVyroResultOk; }
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override {
    *num_bytes = 0;
    *num_ports = 0;
    *num_platform_handles = 1;
  }
  bool EndSerialize(void*, PortName*, PlatformHandle* handles) override {
    handles[0] = PlatformHandle(test::NewEvent());
    return true;
  }

 private:
  ~HandleCarrier() override = default;
};

// What the process-error handler of a peer's channel heard.
class ErrorLog {
 public:
  ProcessErrorCallback Handler() {
    return base::BindRepeating(
        [](ErrorLog* log, const std::string& text) {
          base::AutoLock hold(log->lock_);
          log->texts_.push_back(text);
        },
        this);
  }
  std::vector<std::string> texts() {
    base::AutoLock hold(lock_);
    return texts_;
  }

 private:
  base::Lock lock_;
  std::vector<std::string> texts_;
};

class NodeControllerTest : public test::CoreTest {
 protected:
  void SetUp() override {
    test::CoreTest::SetUp();
    saved_configuration_ = GetConfiguration();
    controller_ = std::make_unique<NodeController>();
    controller_->AttachIOTaskRunner(io_.runner());
  }
  void TearDown() override {
    // No far end calls its scripted peer after this.
    for (auto& far_end : far_ends_) far_end->ShutDown();
    far_ends_.clear();
    // The IO thread's loop goes first: the controller drops its peers then.
    io_.Stop();
    controller_.reset();
    SetConfiguration(saved_configuration_);
    test::CoreTest::TearDown();
  }

  // A peer of the controller under `name`, scripted by `peer`; with
  // `with_process` the controller's channel holds the peer's process.
  base::RefPtr<NodeChannel> Link(const NodeName& name, ScriptedPeer* peer, bool with_process,
                                 bool register_it = true,
                                 ProcessErrorCallback error_handler = ProcessErrorCallback()) {
    PlatformChannel pair;
    base::RefPtr<NodeChannel> near_end = NodeChannel::Create(
        controller_.get(), ConnectionParams(pair.TakeLocalEndpoint()),
        HandlePolicy::kHandlesAllowed, io_.runner(), std::move(error_handler));
    if (with_process) near_end->SetPeerProcess(test::SelfAsPeer());
    base::RefPtr<NodeChannel> far_end = NodeChannel::Create(
        peer, ConnectionParams(pair.TakeRemoteEndpoint()), HandlePolicy::kHandlesAllowed,
        io_.runner(), ProcessErrorCallback());
    // The far_end end takes relayed handles out of our (its peer's) process.
    far_end->SetPeerProcess(test::SelfAsPeer());
    far_end->Start();
    far_ends_.push_back(far_end);
    if (register_it) Register(name, near_end);
    return near_end;
  }
  void Register(const NodeName& name, base::RefPtr<NodeChannel> channel,
                bool allow_name_reuse = false) {
    ASSERT_TRUE(io_.Run([&] { controller_->RegisterPeer(name, channel, true, allow_name_reuse); }));
  }

  // A control event whose acknowledged sequence number tells it apart.
  static ports::ScopedEvent Event(uint64_t seq) {
    return std::make_unique<ports::ReadAckEvent>(PortName(5, 5), PortName(6, 6), 1, seq);
  }
  // A committed user message carrying one platform handle and, when given,
  // the end `carried`.
  std::unique_ptr<ports::UserMessageEvent> MessageWithHandle() {
    DispatcherInTransit carrier(base::MakeRefCounted<HandleCarrier>(), 0);
    std::unique_ptr<ports::UserMessageEvent> event;
    EXPECT_EQ(UserMessageImpl::CreateSerialized(4, &carrier, 1, &event), kVyroResultOk);
    return event;
  }
  void BecomeBroker() {
    VyroConfiguration configuration = GetConfiguration();
    configuration.is_broker_process = 1;
    SetConfiguration(configuration);
  }
  // A port of the controller's node whose peer is port `port` of `node`.
  ports::PortRef RemotePort(const NodeName& node, const PortName& port) {
    ports::PortRef ref;
    EXPECT_EQ(controller_->node()->CreateUninitializedPort(&ref), ports::kPortsOk);
    EXPECT_EQ(controller_->node()->InitializePort(ref, node, port, node, port), ports::kPortsOk);
    return ref;
  }
  bool PeerClosed(const ports::PortRef& port) {
    ports::PortStatus status;
    return controller_->node()->GetPortStatus(port, &status) == ports::kPortsOk &&
           status.peer_closed;
  }

  // Peers and logs live until the far ends and the IO thread are gone.
  ScriptedPeer& NewPeer() { return *scripted_peers_.emplace_back(std::make_unique<ScriptedPeer>()); }
  ErrorLog& NewLog() { return *logs_.emplace_back(std::make_unique<ErrorLog>()); }

  std::vector<std::unique_ptr<ScriptedPeer>> scripted_peers_;
  std::vector<std::unique_ptr<ErrorLog>> logs_;
  test::IOThreadForTest io_;
  std::unique_ptr<NodeController> controller_;
  std::vector<base::RefPtr<NodeChannel>> far_ends_;
  VyroConfiguration saved_configuration_;
};

TEST_F(NodeControllerTest, EventsTakeTheRouteTheirHandlesAndThePeersAllow) {
  struct Case {
    const char* name;
    bool handles;
    bool peer_process;
    bool broker_known;
    const char* arrives_at;  // "peer", "broker" or "" (kept back)
  };
  const Case cases[] = {
      {"no handles, direct", false, false, true, "peer"},
      {"handles, the peer's process held: direct", true, true, true, "peer"},
      {"handles, no process: relayed by the broker", true, false, true, "broker"},
      {"handles, no process, no broker yet: kept for the relay", true, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer& peer = NewPeer();
    ScriptedPeer& broker = NewPeer();
    const NodeName peer_name(0x100, reinterpret_cast<uintptr_t>(&c));
    const NodeName broker_name(0x200, reinterpret_cast<uintptr_t>(&c));
    Link(peer_name, &peer, c.peer_process);
    Link(broker_name, &broker, true);
    controller_->SetBrokerNameForTesting(c.broker_known ? broker_name : NodeName());
    if (c.handles) {
      controller_->SendEventToPeer(peer_name, MessageWithHandle());
    } else {
      controller_->SendEventToPeer(peer_name, Event(7));
    }
    const std::string at = c.arrives_at;
    ScriptedPeer* receiver = at == "peer" ? &peer : at == "broker" ? &broker : nullptr;
    if (receiver) {
      ASSERT_TRUE(receiver->WaitForArrivals(1));
      const Arrival arrival = receiver->arrivals()[0];
      EXPECT_EQ(arrival.what, at == "peer" ? "event" : "relay");
      if (at == "broker") {
        EXPECT_EQ(arrival.name, peer_name);
      }
      EXPECT_EQ(arrival.handles, c.handles ? 1u : 0u);
    } else {
      EXPECT_EQ(controller_->RelayBacklogSizeForTesting(peer_name), 1u);
    }
    // Nothing else arrived anywhere.
    ASSERT_TRUE(io_.Flush());
    EXPECT_EQ(peer.arrivals().size() + broker.arrivals().size(), receiver ? 1u : 0u);
    ASSERT_TRUE(io_.Run([&] {
      controller_->RemovePeer(peer_name, nullptr);
      controller_->RemovePeer(broker_name, nullptr);
    }));
    for (auto& far_end : far_ends_) far_end->ShutDown();
    far_ends_.clear();
    ASSERT_TRUE(io_.Flush());
  }
}

// Events for a node without a channel wait for the broker's introduction,
// which is asked for once; they leave in order once the node is a peer.
// Without a broker, or in the broker, they are dropped.
TEST_F(NodeControllerTest, EventsForAnUnknownNodeWaitForOneIntroduction) {
  ScriptedPeer& broker = NewPeer();
  Link(kBroker, &broker, true);
  controller_->SetBrokerNameForTesting(kBroker);
  for (uint64_t seq = 1; seq <= 3; ++seq) controller_->SendEventToPeer(kUnknown, Event(seq));
  EXPECT_EQ(controller_->IntroductionBacklogSizeForTesting(kUnknown), 3u);
  ASSERT_TRUE(broker.WaitForArrivals(1));
  ASSERT_TRUE(io_.Flush());
  ASSERT_EQ(broker.arrivals().size(), 1u);
  EXPECT_EQ(broker.arrivals()[0].what, "introduction");
  EXPECT_EQ(broker.arrivals()[0].name, kUnknown);

  ScriptedPeer& introduced = NewPeer();
  Link(kUnknown, &introduced, false);
  ASSERT_TRUE(introduced.WaitForArrivals(3));
  const std::vector<Arrival> arrivals = introduced.arrivals();
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(arrivals[i].seq, i + 1);
  EXPECT_EQ(controller_->IntroductionBacklogSizeForTesting(kUnknown), 0u);

  const NodeName nowhere(0x44, 4);
  controller_->SetBrokerNameForTesting(NodeName());
  controller_->SendEventToPeer(nowhere, Event(1));
  EXPECT_EQ(controller_->IntroductionBacklogSizeForTesting(nowhere), 0u);
  controller_->SetBrokerNameForTesting(kBroker);
  BecomeBroker();
  controller_->SendEventToPeer(nowhere, Event(1));
  EXPECT_EQ(controller_->IntroductionBacklogSizeForTesting(nowhere), 0u);
  ASSERT_TRUE(io_.Flush());
  EXPECT_EQ(broker.arrivals().size(), 1u);
}

// A broker cannot move handles into a process it does not hold: such a
// message is dropped with an error line, and the pipe end it carried is
// closed, which the end's peer sees. The pipe it travelled on cannot go on
// in order past it: the receiving node gets, in the message's place (its
// sender, its control number), the closure of the sender after the message
// before, and the sender sees its peer closed and sends nothing more.
TEST_F(NodeControllerTest, ABrokerDropsHandlesItCannotDeliverAndClosesTheCarriedEnds) {
  BecomeBroker();
  ScriptedPeer& peer = NewPeer();
  Link(kPeer, &peer, false);

  // The sending port's peer lives on the scripted node.
  ports::PortRef sender = RemotePort(kPeer, PortName(0x51, 0x51));
  // The carried end and its peer live here.
  ports::PortRef carried;
  ports::PortRef carried_peer;
  ASSERT_EQ(controller_->node()->CreatePortPair(&carried, &carried_peer), ports::kPortsOk);
  const VyroHandle carried_handle = core()->AddDispatcher(
      MessagePipeDispatcher::Create(controller_.get(), carried, 1, 0));
  const VyroHandle carrier_handle = core()->AddDispatcher(base::MakeRefCounted<HandleCarrier>());

  VyroMessageHandle message = 0;
  ASSERT_EQ(core()->CreateMessage(nullptr, &message), kVyroResultOk);
  const VyroHandle attached[2] = {carried_handle, carrier_handle};
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  ASSERT_EQ(core()->AppendMessageData(message, 4, attached, 2, &commit, nullptr, nullptr),
            kVyroResultOk);
  EXPECT_FALSE(PeerClosed(carried_peer));
  {
    base::test::ScopedStderrCapture capture;
    EXPECT_EQ(controller_->SendUserMessage(
                  sender, std::unique_ptr<ports::UserMessageEvent>(
                              UserMessageImpl::EventFromHandle(message))),
              ports::kPortsOk);
    EXPECT_NE(capture.Text().find("Dropping a message with handles"), std::string::npos)
        << capture.Text();
  }
  EXPECT_TRUE(PeerClosed(carried_peer));
  EXPECT_TRUE(PeerClosed(sender));
  const auto closes_the_pipe = [&](const Arrival& arrival) {
    return arrival.peer_closed && arrival.port == PortName(0x51, 0x51);
  };
  ASSERT_TRUE(peer.WaitForArrival(closes_the_pipe));
  ASSERT_TRUE(io_.Flush());
  size_t closures = 0;
  for (const Arrival& arrival : peer.arrivals()) {
    EXPECT_NE(arrival.handles, 1u);
    if (!closes_the_pipe(arrival)) continue;
    ++closures;
    EXPECT_EQ(arrival.from_port, sender.name());
    EXPECT_EQ(arrival.control_seq, 1u) << "the dropped message's control number";
    EXPECT_EQ(arrival.last_seq, 0u) << "the dropped message was the first";
  }
  EXPECT_EQ(closures, 1u);
  VyroMessageHandle later = 0;
  ASSERT_EQ(core()->CreateMessage(nullptr, &later), kVyroResultOk);
  ASSERT_EQ(core()->AppendMessageData(later, 4, nullptr, 0, &commit, nullptr, nullptr),
            kVyroResultOk);
  EXPECT_EQ(controller_->SendUserMessage(sender, std::unique_ptr<ports::UserMessageEvent>(
                                                     UserMessageImpl::EventFromHandle(later))),
            ports::kPortsErrorPeerClosed);
  controller_->ClosePort(carried_peer);
  controller_->ClosePort(sender);
}

TEST_F(NodeControllerTest, TheFirstRegistrationOfANameWins) {
  ScriptedPeer& first = NewPeer();
  ScriptedPeer& second = NewPeer();
  base::RefPtr<NodeChannel> channel = Link(kPeer, &first, false);
  base::RefPtr<NodeChannel> late = Link(kPeer, &second, false);
  EXPECT_EQ(controller_->FindPeerChannel(kPeer), channel);
  controller_->SendEventToPeer(kPeer, Event(9));
  ASSERT_TRUE(first.WaitForArrivals(1));
  ASSERT_TRUE(io_.Flush());
  EXPECT_TRUE(second.arrivals().empty());
}

// A removed name stays refused until two generations of 50000 removals
// have passed: exactly 100000 further removals for the first name of a
// generation. A registration that allows reuse takes it at once.
TEST_F(NodeControllerTest, RemovedNamesRetireForTwoGenerations) {
  ScriptedPeer& peer = NewPeer();
  base::RefPtr<NodeChannel> channel = Link(kPeer, &peer, false, false);
  ASSERT_TRUE(io_.Run([&] {
    controller_->RegisterPeer(kPeer, channel, false, false);
    controller_->RemovePeer(kPeer, channel.get());
    controller_->RegisterPeer(kPeer, channel, false, false);
    EXPECT_FALSE(controller_->FindPeerChannel(kPeer));
    controller_->RegisterPeer(kPeer, channel, false, true);
    EXPECT_TRUE(controller_->FindPeerChannel(kPeer));
    controller_->RemovePeer(kPeer, channel.get());
    // kPeer now opens a fresh generation (the earlier entry is the same name).
    for (uint64_t i = 1; i <= 2 * NodeController::kMaxRetiredNames; ++i) {
      const NodeName other(0xF000, i);
      controller_->RegisterPeer(other, channel, false, false);
      controller_->RemovePeer(other, channel.get());
      if (i == 2 * NodeController::kMaxRetiredNames - 1) {
        controller_->RegisterPeer(kPeer, channel, false, false);
        EXPECT_FALSE(controller_->FindPeerChannel(kPeer)) << "after " << i << " removals";
      }
    }
    controller_->RegisterPeer(kPeer, channel, false, false);
    EXPECT_TRUE(controller_->FindPeerChannel(kPeer));
    controller_->RemovePeer(kPeer, channel.get());
  }));
}

// A channel error reported off the IO thread removes the peer there, later;
// the ports whose peers lived on it see them closed, and what was kept for
// the node goes with it.
TEST_F(NodeControllerTest, AChannelErrorFromAnotherThreadRemovesThePeerOnTheIOThread) {
  ScriptedPeer& peer = NewPeer();
  ScriptedPeer& broker = NewPeer();
  base::RefPtr<NodeChannel> channel = Link(kPeer, &peer, false);
  Link(kBroker, &broker, true);
  controller_->SetBrokerNameForTesting(kBroker);
  ports::PortRef port = RemotePort(kPeer, PortName(0x61, 0x61));
  controller_->SendEventToPeer(kUnknown, Event(1));
  EXPECT_EQ(controller_->IntroductionBacklogSizeForTesting(kUnknown), 1u);

  controller_->OnChannelError(kPeer, channel.get());
  ASSERT_TRUE(io_.Flush());
  EXPECT_FALSE(controller_->FindPeerChannel(kPeer));
  EXPECT_TRUE(PeerClosed(port));

  // A node that never was a peer: its backlog goes, and the node counts as
  // lost.
  ports::PortRef unknown_port = RemotePort(kUnknown, PortName(0x62, 0x62));
  ASSERT_TRUE(io_.Run([&] { controller_->RemovePeer(kUnknown, nullptr); }));
  EXPECT_EQ(controller_->IntroductionBacklogSizeForTesting(kUnknown), 0u);
  EXPECT_TRUE(PeerClosed(unknown_port));
  controller_->ClosePort(port);
  controller_->ClosePort(unknown_port);
}

// An arriving event message that is no port event is malformed data of the
// channel that brought it: its handler hears of it and the peer is dropped.
TEST_F(NodeControllerTest, AnEventThatDoesNotDeserializeDropsItsPeer) {
  ScriptedPeer& peer = NewPeer();
  ErrorLog& log = NewLog();
  base::RefPtr<NodeChannel> channel = Link(kPeer, &peer, false, true, log.Handler());
  void* data = nullptr;
  std::unique_ptr<ChannelMessage> junk = NodeChannel::NewEventMessage(0, 12, &data, 0);
  std::memset(data, 0xEE, 12);
  ASSERT_TRUE(io_.Run([&] { controller_->HandleEventMessage(kPeer, std::move(junk)); }));
  ASSERT_TRUE(io_.Flush());
  EXPECT_FALSE(controller_->FindPeerChannel(kPeer));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Channel received a malformed message"});
}

// A peer that makes one of our ports hold back more of its events than any
// ordering needs (here from senders it invents) is dropped in the same way,
// and the port hears that its peer is gone.
TEST_F(NodeControllerTest, APeerFloodingAPortWithEventsOutOfTurnIsDropped) {
  ScriptedPeer& peer = NewPeer();
  ErrorLog& log = NewLog();
  base::RefPtr<NodeChannel> channel = Link(kPeer, &peer, false, true, log.Handler());
  ports::PortRef port = RemotePort(kPeer, PortName(7, 7));
  ASSERT_TRUE(io_.Run([&] {
    for (uint64_t i = 0; i <= ports::kMaxHeldEventsFromOneNode; ++i) {
      ports::ReadAckEvent event(port.name(), PortName(0xF00, i + 1), 1, 1);
      void* data = nullptr;
      std::unique_ptr<ChannelMessage> message =
          NodeChannel::NewEventMessage(0, event.GetSerializedSize(), &data, 0);
      event.Serialize(data);
      controller_->HandleEventMessage(kPeer, std::move(message));
      if (i < ports::kMaxHeldEventsFromOneNode) {
        EXPECT_TRUE(controller_->FindPeerChannel(kPeer)) << i;
      }
    }
  }));
  ASSERT_TRUE(io_.Flush());
  EXPECT_FALSE(controller_->FindPeerChannel(kPeer));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Channel received a malformed message"});
  EXPECT_TRUE(PeerClosed(port));
}

// A bad user message is reported to the handler of the peer's channel; a
// peer whose channel has none is not reported to, even when asked without
// asking first.
TEST_F(NodeControllerTest, BadMessageReportsReachOnlyAPeerWithAHandler) {
  ScriptedPeer& with_handler = NewPeer();
  ScriptedPeer& without_handler = NewPeer();
  ErrorLog& log = NewLog();
  Link(kPeer, &with_handler, false, true, log.Handler());
  Link(kBroker, &without_handler, false);
  EXPECT_TRUE(controller_->PeerHasBadMessageHandler(kPeer));
  EXPECT_FALSE(controller_->PeerHasBadMessageHandler(kBroker));
  EXPECT_FALSE(controller_->PeerHasBadMessageHandler(kUnknown));
  controller_->ReportBadMessageToPeer(kPeer, "too short");
  controller_->ReportBadMessageToPeer(kBroker, "ignored");
  controller_->ReportBadMessageToPeer(kUnknown, "ignored");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Received bad user message: too short"});
}

}  // namespace
}  // namespace vyro::core
