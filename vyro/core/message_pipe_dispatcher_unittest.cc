#include "vyro/core/message_pipe_dispatcher.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test/test_trace_session.h"
#include "gtest/gtest.h"
#include "vyro/core/core.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/ports/port_locker.h"
#include "vyro/core/test/core_test_util.h"
#include "vyro/core/test/watcher_event_log.h"

namespace vyro::core {
namespace {

class MessagePipeDispatcherTest : public test::CoreTest {
 protected:
  void SetUp() override {
    test::CoreTest::SetUp();
    ASSERT_EQ(core()->CreateMessagePipe(nullptr, &h0_, &h1_), kVyroResultOk);
    end0_ = static_cast<MessagePipeDispatcher*>(core()->GetDispatcher(h0_).get());
    end1_ = static_cast<MessagePipeDispatcher*>(core()->GetDispatcher(h1_).get());
  }
  void TearDown() override {
    core()->Close(h0_);
    core()->Close(h1_);
    test::CoreTest::TearDown();
  }

  uint64_t AckIntervalOf(MessagePipeDispatcher* end) {
    ports::PortRef port = end->port_for_testing();
    ports::SinglePortLocker locker(&port);
    return locker.port()->ack_request_interval;
  }

  VyroHandle h0_ = 0;
  VyroHandle h1_ = 0;
  MessagePipeDispatcher* end0_ = nullptr;
  MessagePipeDispatcher* end1_ = nullptr;
};

TEST_F(MessagePipeDispatcherTest, OnlyAStateOfSixteenBytesOneKnownPortAndNoHandlesDeserializes) {
  uint8_t state[17] = {};
  const uint64_t pipe_id = 0x0102030405060708;
  std::memcpy(state, &pipe_id, sizeof(pipe_id));
  state[8] = 1;
  const ports::PortName known[2] = {end1_->port_for_testing().name(),
                                    end1_->port_for_testing().name()};
  const ports::PortName unknown[1] = {ports::PortName(0x77, 0x77)};
  struct Case {
    const char* name;
    uint64_t num_bytes;
    const ports::PortName* ports;
    uint64_t num_ports;
    uint64_t num_handles;
    bool made;
  };
  const Case cases[] = {
      {"15 bytes", 15, known, 1, 0, false},  {"17 bytes", 17, known, 1, 0, false},
      {"2 ports", 16, known, 2, 0, false},   {"a handle", 16, known, 1, 1, false},
      {"unknown port", 16, unknown, 1, 0, false}, {"all fits", 16, known, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::RefPtr<MessagePipeDispatcher> made =
        MessagePipeDispatcher::Deserialize(state, c.num_bytes, c.ports, c.num_ports, c.num_handles);
    EXPECT_EQ(made != nullptr, c.made);
  }
}

TEST_F(MessagePipeDispatcherTest, AnEndInTransitRefusesToCloseUntilTheTransitIsCancelled) {
  ASSERT_TRUE(end0_->BeginTransit());
  EXPECT_FALSE(end0_->BeginTransit());
  EXPECT_EQ(end0_->Close(), kVyroResultInvalidArgument);
  std::unique_ptr<ports::UserMessageEvent> message;
  EXPECT_EQ(end0_->ReadMessage(&message), kVyroResultInvalidArgument);
  end0_->CancelTransit();
  EXPECT_EQ(Satisfied(h0_), kVyroSignalWritable);
  EXPECT_EQ(core()->Close(h0_), kVyroResultOk);
  EXPECT_EQ(Satisfied(h1_), kVyroSignalPeerClosed);
}

TEST_F(MessagePipeDispatcherTest, TheUnacknowledgedQuotaSetsTheAcknowledgementInterval) {
  struct Case {
    uint64_t limit;
    uint64_t interval;
  };
  // A limit of 0 still asks after every message; clearing it asks never.
  for (const Case& c : {Case{9, 5}, Case{1, 1}, Case{0, 1}, Case{kVyroQuotaUnlimited, 0}}) {
    SCOPED_TRACE(c.limit);
    ASSERT_EQ(core()->SetQuota(h0_, kVyroQuotaTypeUnacknowledgedMessages, c.limit, nullptr),
              kVyroResultOk);
    EXPECT_EQ(AckIntervalOf(end0_), c.interval);
  }
}

// The ends made for invitations: a pipe whose other end is a bare port, an
// end on a given port, and an end whose other end waits to be merged with
// the inviter's; all carry the partial pipe id.
TEST_F(MessagePipeDispatcherTest, PartialPipesForInvitations) {
  auto state_of = [&](VyroHandle handle) {
    uint8_t state[16] = {};
    ports::PortName port;
    core()->GetDispatcher(handle)->EndSerialize(state, &port, nullptr);
    uint64_t pipe_id = 0;
    std::memcpy(&pipe_id, state, sizeof(pipe_id));
    return std::make_pair(pipe_id, static_cast<int>(static_cast<int8_t>(state[8])));
  };
  NodeController* controller = core()->GetNodeController();

  ports::PortRef peer;
  const VyroHandle partial = core()->CreatePartialMessagePipe(&peer);
  ASSERT_NE(partial, 0u);
  EXPECT_EQ(state_of(partial), std::make_pair(MessagePipeDispatcher::kPartialPipeId, 0));
  ASSERT_EQ(core()->WriteMessage(partial, NewMessage("to the port"), nullptr), kVyroResultOk);
  std::unique_ptr<ports::UserMessageEvent> message;
  ASSERT_EQ(controller->node()->TakeNextMessage(peer, &message), ports::kPortsOk);
  ASSERT_TRUE(message);
  message.reset();

  const VyroHandle from_port = core()->CreatePartialMessagePipeFromPort(peer);
  ASSERT_NE(from_port, 0u);
  EXPECT_EQ(state_of(from_port), std::make_pair(MessagePipeDispatcher::kPartialPipeId, 1));
  ASSERT_EQ(core()->WriteMessage(from_port, NewMessage("back"), nullptr), kVyroResultOk);
  EXPECT_EQ(ReadText(partial), "back");

  const VyroHandle merged = core()->CreateMessagePipeMergedWithInviter("pipe");
  ASSERT_NE(merged, 0u);
  EXPECT_EQ(state_of(merged), std::make_pair(MessagePipeDispatcher::kPartialPipeId, 1));
  // Its other end waits for an inviter; the end itself is open.
  EXPECT_EQ(Satisfied(merged), kVyroSignalWritable);
  for (VyroHandle handle : {partial, from_port, merged}) EXPECT_EQ(core()->Close(handle), kVyroResultOk);
}

// A watcher that watches `signals` of `handle` (context 1) and whatever
// arming it answers, for the tests of watches added after traffic.
struct ArmedWatch {
  VyroHandle watcher = 0;
  VyroResult armed = kVyroResultUnknown;
  VyroWatcherEvent ready = {sizeof(VyroWatcherEvent)};
};

ArmedWatch WatchAndArm(Core* core, VyroHandle handle, VyroSignals signals) {
  ArmedWatch watch;
  EXPECT_EQ(core->CreateWatcher(&test::RecordWatcherEvent, nullptr, &watch.watcher),
            kVyroResultOk);
  EXPECT_EQ(core->AddWatch(watch.watcher, handle, signals, kVyroWatchConditionSignalsSatisfied,
                           1, nullptr),
            kVyroResultOk);
  uint32_t count = 1;
  watch.armed = core->ArmWatcher(watch.watcher, nullptr, &count, &watch.ready);
  return watch;
}

// Writes and reads on an end nobody watches tell no watcher; a watch added
// afterwards starts from the signals of that moment all the same, and one
// removed and added again as well.
TEST_F(MessagePipeDispatcherTest, AWatchAddedAfterUnwatchedTrafficStartsFromTheCurrentState) {
  struct Case {
    const char* name;
    int written;  // from end 1 to end 0
    int read;     // on end 0
    bool quota;   // end 1 may leave one message unacknowledged
    int watched_end;
    VyroSignals signals;
    VyroResult armed;
  };
  const Case cases[] = {
      {"a message waits", 1, 0, false, 0, kVyroSignalReadable, kVyroResultFailedPrecondition},
      {"the only message was read", 1, 1, false, 0, kVyroSignalReadable, kVyroResultOk},
      {"one of two was read", 2, 1, false, 0, kVyroSignalReadable, kVyroResultFailedPrecondition},
      {"every message was read", 3, 3, false, 0, kVyroSignalReadable, kVyroResultOk},
      {"two unacknowledged over a quota of one", 2, 0, true, 1, kVyroSignalQuotaExceeded,
       kVyroResultFailedPrecondition},
      {"one unacknowledged within the quota", 1, 0, true, 1, kVyroSignalQuotaExceeded,
       kVyroResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VyroHandle ends[2] = {};
    ASSERT_EQ(core()->CreateMessagePipe(nullptr, &ends[0], &ends[1]), kVyroResultOk);
    if (c.quota) {
      ASSERT_EQ(core()->SetQuota(ends[1], kVyroQuotaTypeUnacknowledgedMessages, 1, nullptr),
                kVyroResultOk);
    }
    // Twice: the second watch comes after the first was removed and the
    // pipe carried more traffic unwatched, which changes nothing overall.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      for (int i = 0; i < c.written; ++i) {
        ASSERT_EQ(core()->WriteMessage(ends[1], NewMessage("m"), nullptr), kVyroResultOk);
      }
      for (int i = 0; i < c.read; ++i) EXPECT_EQ(ReadText(ends[0]), "m");
      const VyroSignalsState now = core()->GetDispatcher(ends[c.watched_end])->GetSignalsState();
      ArmedWatch watch = WatchAndArm(core(), ends[c.watched_end], c.signals);
      EXPECT_EQ(watch.armed, c.armed);
      if (watch.armed == kVyroResultFailedPrecondition) {
        EXPECT_EQ(watch.ready.result, kVyroResultOk);
        EXPECT_EQ(watch.ready.signals_state.satisfied_signals, now.satisfied_signals);
      }
      EXPECT_EQ(core()->RemoveWatch(watch.watcher, 1, nullptr), kVyroResultOk);
      EXPECT_EQ(core()->Close(watch.watcher), kVyroResultOk);
      // Back to an empty queue with everything acknowledged.
      while (ReadText(ends[0]) == "m") {
      }
    }
    for (VyroHandle end : ends) EXPECT_EQ(core()->Close(end), kVyroResultOk);
    test::TakeWatcherEvents();
  }
}

// An end's own write or read, and the news of its peer's write, skip the
// watchers when it has none; a watch added on another thread at that very
// moment must still end up with the state after the transfer, whichever
// came first. The two threads meet at
// a flag each run, so that the transfer and the addition overlap often.
TEST_F(MessagePipeDispatcherTest, ATransferRacingANewWatchLeavesItTheStateAfterTheTransfer) {
  constexpr int kRuns = 200;
  ASSERT_EQ(core()->SetQuota(h0_, kVyroQuotaTypeUnacknowledgedMessages, 0, nullptr),
            kVyroResultOk);
  enum class Transfer {
    kRead,        // end 0 reads the message end 1 wrote before
    kWrite,       // end 0 writes one message more than its quota allows
    kPeerWrites,  // end 1 writes to end 0
  };
  struct Case {
    const char* name;
    Transfer transfer;
    VyroSignals signals;
    VyroResult armed_after;
  };
  const Case cases[] = {
      {"read empties the queue", Transfer::kRead, kVyroSignalReadable, kVyroResultOk},
      {"write passes the quota", Transfer::kWrite, kVyroSignalQuotaExceeded,
       kVyroResultFailedPrecondition},
      {"the peer's write fills the queue", Transfer::kPeerWrites, kVyroSignalReadable,
       kVyroResultFailedPrecondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < kRuns; ++run) {
      if (c.transfer == Transfer::kRead) {
        ASSERT_EQ(core()->WriteMessage(h1_, NewMessage("r"), nullptr), kVyroResultOk);
      }
      std::atomic<bool> go{false};
      std::thread transfer([&] {
        while (!go.load()) {
        }
        switch (c.transfer) {
          case Transfer::kRead:
            EXPECT_EQ(ReadText(h0_), "r");
            break;
          case Transfer::kWrite:
            EXPECT_EQ(core()->WriteMessage(h0_, NewMessage("w"), nullptr), kVyroResultOk);
            break;
          case Transfer::kPeerWrites:
            EXPECT_EQ(core()->WriteMessage(h1_, NewMessage("p"), nullptr), kVyroResultOk);
            break;
        }
      });
      go.store(true);
      ArmedWatch watch = WatchAndArm(core(), h0_, c.signals);
      transfer.join();
      // Whatever the arming above saw, the watch now knows the final state.
      uint32_t count = 1;
      VyroWatcherEvent ready = {sizeof(ready)};
      ASSERT_EQ(core()->ArmWatcher(watch.watcher, nullptr, &count, &ready), c.armed_after)
          << "run " << run;
      EXPECT_EQ(core()->Close(watch.watcher), kVyroResultOk);
      // Reading on end 1 acknowledges the write; end 0 empties its queue.
      if (c.transfer == Transfer::kWrite) {
        EXPECT_EQ(ReadText(h1_), "w");
      } else if (c.transfer == Transfer::kPeerWrites) {
        EXPECT_EQ(ReadText(h0_), "p");
      }
    }
  }
  test::TakeWatcherEvents();
}

// The closure of an unwatched end's peer still marks the trace, once, with
// the flow the closing end began; traffic before and after adds nothing.
TEST_F(MessagePipeDispatcherTest, AnUnwatchedEndMarksItsPeersClosureInTheTraceOnce) {
  uint8_t state[16] = {};
  ports::PortName port;
  end0_->EndSerialize(state, &port, nullptr);
  uint64_t pipe_id = 0;
  std::memcpy(&pipe_id, state, sizeof(pipe_id));

  base::test::TestTraceSession session({"disabled-by-default-vyrom"});
  ASSERT_EQ(core()->WriteMessage(h1_, NewMessage("before"), nullptr), kVyroResultOk);
  EXPECT_EQ(ReadText(h0_), "before");
  ASSERT_EQ(core()->WriteMessage(h1_, NewMessage("last"), nullptr), kVyroResultOk);
  ASSERT_EQ(core()->Close(h1_), kVyroResultOk);
  h1_ = 0;
  // Marked when the news arrives, before anything asks end 0 for its state.
  EXPECT_EQ(base::test::EventsNamed(session.Read(), "MessagePipe peer closed").size(), 1u);
  EXPECT_EQ(ReadText(h0_), "last");
  EXPECT_EQ(Satisfied(h0_), kVyroSignalPeerClosed);
  const std::vector<base::test::TraceEventRecord> events = session.Stop();
  const std::vector<base::test::TraceEventRecord> closed =
      base::test::EventsNamed(events, "MessagePipe peer closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].terminating_flow_ids, std::vector<uint64_t>{pipe_id + 1});
  const std::vector<base::test::TraceEventRecord> closing =
      base::test::EventsNamed(events, "MessagePipe closing");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].flow_ids, std::vector<uint64_t>{pipe_id + 1});
}

}  // namespace
}  // namespace vyro::core
