/*
 * Checks port names, port records, the locker and the message queue, mostly on bare objects; the
 * test that closes a port takes a node from a one-node test network. The queue tests build
 * messages with chosen sequence numbers through Numbered, and those that drain the queue pair
 * GetNextMessage with MessageProcessed. Object lifetime is observed through user data that counts
 * its own destruction.
 */
#include <set>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "vyro/core/ports/message_queue.h"
#include "vyro/core/ports/name.h"
#include "vyro/core/ports/port.h"
#include "vyro/core/ports/port_locker.h"
#include "vyro/core/ports/test/test_network.h"

namespace vyro::core::ports {
namespace {

TEST(PortNameTest, TextFormAndStreamFlags) {
  struct Case {
    Name name;
    const char* text;
  };
  const Case cases[] = {
      {Name(0x1A, 0), "1A"},
      {Name(0x1A, 0x2B), "1A.2B"},
      {Name(0, 0), "0"},
      {Name(0xFFFFFFFFFFFFFFFF, 1), "FFFFFFFFFFFFFFFF.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    AppendNameText(out, c.name);
    // 26 is 1A in hex, so a hex flag left set on the stream would show up here.
    out << " " << 26;
    EXPECT_EQ(out.str(), std::string(c.text) + " 26");
  }
}

TEST(PortNameTest, OrderIsFirstWordThenSecond) {
  EXPECT_TRUE(Name(1, 9) < Name(2, 0));
  EXPECT_TRUE(Name(1, 1) < Name(1, 2));
  // Equal names must not be less than each other, as std::map keys built from names require.
  EXPECT_FALSE(Name(1, 2) < Name(1, 2));
  EXPECT_TRUE(Name(1, 0) < Name(0x8000000000000000, 0));  // unsigned
  EXPECT_FALSE(Name().is_valid());
  EXPECT_TRUE(Name(0, 1).is_valid());
}

TEST(PortNameTest, RandomNamesAcrossBatchesAreDistinct) {
  // 600 names span at least two refills of the 256-name cache.
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (int i = 0; i < 600; ++i) {
    PortName name;
    GenerateRandomPortName(&name);
    EXPECT_TRUE(name.is_valid());
    EXPECT_TRUE(seen.insert({name.v1, name.v2}).second);
  }
}

TEST(PortTest, NewPortTakesItsSequenceNumbers) {
  PortRef ref(PortName(1, 1), base::MakeRefCounted<Port>(5, 9));
  Port* port = ref.port();
  EXPECT_EQ(port->state, PortState::kUninitialized);
  EXPECT_EQ(port->next_seq_to_send, 5u);
  EXPECT_EQ(port->last_seq_acknowledged, 4u);
  EXPECT_EQ(port->message_queue.next_sequence_num(), 9u);
  EXPECT_EQ(port->next_control_seq_to_send, 1u);
  EXPECT_EQ(port->next_control_seq_to_receive, 1u);
  EXPECT_FALSE(port->peer_port.is_valid());
}

TEST(PortLockerTest, LocksInAddressOrderAndLeavesTheArraySorted) {
  std::vector<PortRef> refs;
  for (int i = 0; i < 3; ++i) refs.emplace_back(PortName(i + 1, 0), base::MakeRefCounted<Port>(1, 1));
  // Every order of the three.
  int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (auto& order : orders) {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    // Built anew for each order, since the locker sorts this array in place while `refs` keeps its
    // own order.
    const PortRef* array[3] = {&refs[order[0]], &refs[order[1]], &refs[order[2]]};
    {
      PortLocker locker(array, 3);
      EXPECT_LT(array[0]->port(), array[1]->port());
      EXPECT_LT(array[1]->port(), array[2]->port());
      // Try is expected to fail even on the thread that holds the lock, which shows that each one
      // is taken.
      for (const PortRef& ref : refs) EXPECT_FALSE(ref.port()->lock.Try());
    }
    for (const PortRef& ref : refs) {
      // Asserted, so that Release never runs on a lock that Try did not get.
      ASSERT_TRUE(ref.port()->lock.Try());
      ref.port()->lock.Release();
    }
  }
}

class CountingUserData : public UserData {
 public:
  explicit CountingUserData(int* destroyed) : destroyed_(destroyed) {}
  ~CountingUserData() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(PortTest, OldPortRefKeepsTheClosedRecord) {
  test::TestNetwork network(1);
  Node& node = network.node(0);
  PortRef a, b;
  ASSERT_EQ(node.CreatePortPair(&a, &b), kPortsOk);
  int destroyed = 0;
  ASSERT_EQ(node.SetUserData(a, base::MakeRefCounted<CountingUserData>(&destroyed)), kPortsOk);
  PortRef kept = a;
  a = PortRef();
  ASSERT_EQ(node.ClosePort(kept), kPortsOk);
  {
    // The locker points at `kept` and unlocks through it without a reference of its own, so its
    // scope must end before `kept` is cleared.
    SinglePortLocker locker(&kept);
    EXPECT_EQ(locker.port()->state, PortState::kClosed);
  }
  // Closing leaves the user data on the record; it goes when the last reference to the record is
  // dropped.
  EXPECT_EQ(destroyed, 0);
  kept = PortRef();
  EXPECT_EQ(destroyed, 1);
}

std::unique_ptr<UserMessageEvent> Numbered(uint64_t seq) {
  // One character of payload makes the byte total equal the message count: three queued messages
  // give 3.
  auto message = test::NewMessage("m");
  message->set_sequence_num(seq);
  return message;
}

TEST(MessageQueueTest, HandsOutInSequenceOrder) {
  MessageQueue queue(1);
  bool has_next = true;
  queue.AcceptMessage(Numbered(2), &has_next);
  EXPECT_FALSE(has_next);
  queue.AcceptMessage(Numbered(3), &has_next);
  EXPECT_FALSE(has_next);
  std::unique_ptr<UserMessageEvent> out;
  queue.GetNextMessage(&out);
  EXPECT_FALSE(out);
  queue.AcceptMessage(Numbered(1), &has_next);
  EXPECT_TRUE(has_next);
  EXPECT_EQ(queue.queued_num_bytes(), 3u);
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    queue.GetNextMessage(&out);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->sequence_num(), seq);
    queue.MessageProcessed();
  }
  EXPECT_EQ(queue.queued_num_bytes(), 0u);
  // `out` still holds message 3, so the call on an empty queue has to clear it.
  queue.GetNextMessage(&out);
  EXPECT_FALSE(out);
}

// Message 4 is next in line, so HasNextMessage is true, yet has_next comes back false: the setting
// holds back the signal, not the message.
TEST(MessageQueueTest, NotSignalableUntilTold) {
  MessageQueue queue(4);
  queue.set_signalable(false);
  bool has_next = true;
  queue.AcceptMessage(Numbered(4), &has_next);
  EXPECT_FALSE(has_next);
  EXPECT_TRUE(queue.HasNextMessage());
}

// 528 is 512 + 16: taking 16 messages leaves 512, and there the heap's capacity must drop from at
// least 528 to exactly 512.
TEST(MessageQueueTest, ShrinksWhenAMultipleOf512Remains) {
  MessageQueue queue(1);
  bool has_next;
  // Pushed in reverse to exercise the heap.
  for (uint64_t seq = 528; seq >= 1; --seq) queue.AcceptMessage(Numbered(seq), &has_next);
  size_t capacity = queue.heap_capacity_for_testing();
  EXPECT_GE(capacity, 528u);
  std::unique_ptr<UserMessageEvent> out;
  for (uint64_t seq = 1; seq <= 16; ++seq) {
    queue.GetNextMessage(&out);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->sequence_num(), seq);
    queue.MessageProcessed();
  }
  EXPECT_EQ(queue.queued_message_count(), 512u);
  EXPECT_EQ(queue.heap_capacity_for_testing(), 512u);
  // Draining the rest shows that the shrink kept the messages and their order.
  for (uint64_t seq = 17; seq <= 528; ++seq) {
    queue.GetNextMessage(&out);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->sequence_num(), seq);
    queue.MessageProcessed();
  }
}

}  // namespace
}  // namespace vyro::core::ports
