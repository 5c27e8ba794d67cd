/*
 * Checks the wire form of port events from both sides: what an event writes, and which byte
 * strings are read back as events. The helpers turn an event into bytes and back, and the tests
 * then compare fields, look at fixed offsets, or damage valid bytes and expect a refusal. An event
 * is a 48-byte header followed by a payload that depends on its type, so offsets written as 48 +
 * 16 + ... step over the header and the fixed part of a user message. A separate test covers who
 * destroys and who frees a message body.
 */
#include "vyro/core/ports/event.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gtest/gtest.h"

namespace vyro::core::ports {
namespace {

// Serialize() writes through a bare pointer, so GetSerializedSize() must agree with it exactly; a
// longer write would run past the vector.
std::vector<uint8_t> Serialize(const PortsEvent& event) {
  std::vector<uint8_t> bytes(event.GetSerializedSize());
  event.Serialize(bytes.data());
  return bytes;
}

// The bytes die when this returns, while the tests read the event afterwards, so Deserialize() has
// to copy whatever it keeps. A refusal comes back as null, which is why callers assert on the
// result before using it.
std::unique_ptr<PortsEvent> RoundTrip(const PortsEvent& event) {
  std::vector<uint8_t> bytes = Serialize(event);
  return PortsEvent::Deserialize(bytes.data(), bytes.size());
}

// The fields get different values, so that swapped or shifted fields show up in a comparison: seed
// 100 gives peer node {101, 2}, peer port {103, 4} and next_seq_to_send 109. The second words are
// never zero, which keeps all four names valid for any seed, as Deserialize() demands of carried
// ports.
PortDescriptor MakeDescriptor(uint64_t seed) {
  PortDescriptor d;
  d.peer_node = NodeName(seed + 1, 2);
  d.peer_port = PortName(seed + 3, 4);
  d.referring_node = NodeName(seed + 5, 6);
  d.referring_port = PortName(seed + 7, 8);
  d.next_seq_to_send = seed + 9;
  d.next_seq_to_receive = seed + 10;
  d.last_seq_to_receive = seed + 11;
  d.peer_closed = true;
  return d;
}

// EXPECT rather than ASSERT, so that one run reports every field that differs.
void ExpectSameDescriptor(const PortDescriptor& a, const PortDescriptor& b) {
  EXPECT_EQ(a.peer_node, b.peer_node);
  EXPECT_EQ(a.peer_port, b.peer_port);
  EXPECT_EQ(a.referring_node, b.referring_node);
  EXPECT_EQ(a.referring_port, b.referring_port);
  EXPECT_EQ(a.next_seq_to_send, b.next_seq_to_send);
  EXPECT_EQ(a.next_seq_to_receive, b.next_seq_to_receive);
  EXPECT_EQ(a.last_seq_to_receive, b.last_seq_to_receive);
  EXPECT_EQ(a.peer_closed, b.peer_closed);
}

// Four different words, so that HeaderLayout can tell which word landed at which offset.
const PortName kTarget(0x1111, 0x2222);
const PortName kFrom(0x3333, 0x4444);

// A body that counts its destructions and frees.
class CountedBody : public UserMessage {
 public:
  explicit CountedBody(int* destroyed) : UserMessage(&kType), destroyed_(destroyed) {}
  ~CountedBody() override { ++*destroyed_; }
  // Since the destructor is virtual, a delete through a UserMessage pointer ends up here too. A
  // plain destructor call does not, and that difference lets the test tell destroying from
  // freeing.
  static void operator delete(void* p) {
    ++freed;
    ::operator delete(p);
  }
  static inline int freed = 0;

 private:
  // The base class is given the address of this, not its value, so it needs static storage.
  static constexpr char kType = 0;
  // Points at a counter of the test, which must outlive the body because the destructor writes
  // through it.
  int* const destroyed_;
};

// A body made in the event's own room dies with the event, or when another
// body replaces it, and is never freed as a heap block; a heap body is.
TEST(UserMessageEventTest, ABodyInTheEventsOwnRoomIsDestroyedNeverFreed) {
  // The counter is static and keeps its value between runs in one process, so it has to start from
  // zero here.
  CountedBody::freed = 0;
  int destroyed = 0;
  auto event = std::make_unique<UserMessageEvent>(0);
  // Both refusals are tried while the room is still free, so a null can only come from the size or
  // the alignment, not from the room being taken.
  EXPECT_EQ(event->InlineMessageStorage(UserMessageEvent::kInlineMessageSize + 1, 8), nullptr)
      << "too big";
  EXPECT_EQ(event->InlineMessageStorage(sizeof(CountedBody),
                                        UserMessageEvent::kInlineMessageAlignment * 2),
            nullptr)
      << "too strictly aligned";
  void* place = event->InlineMessageStorage(sizeof(CountedBody), alignof(CountedBody));
  ASSERT_NE(place, nullptr);
  // The order is to ask for room, build the body there with placement new, then attach it. From
  // then on the event runs the destructor, so the test must not.
  event->AttachInlineMessage(new (place) CountedBody(&destroyed));
  EXPECT_EQ(event->message(), place);
  EXPECT_EQ(event->InlineMessageStorage(sizeof(CountedBody), alignof(CountedBody)), nullptr)
      << "taken";

  // Replaced by a heap body: the one in place is destroyed, not freed.
  event->AttachMessage(std::make_unique<CountedBody>(&destroyed));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(CountedBody::freed, 0);
  event.reset();
  // The heap body goes with its event and raises both counters, the one in place having raised
  // only the first.
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(CountedBody::freed, 1);

  // In place until the event goes.
  event = std::make_unique<UserMessageEvent>(0);
  place = event->InlineMessageStorage(sizeof(CountedBody), alignof(CountedBody));
  ASSERT_NE(place, nullptr);
  event->AttachInlineMessage(new (place) CountedBody(&destroyed));
  event.reset();
  // A third destruction, while the free count stays at 1: the event ran the destructor without
  // handing its own room to operator delete.
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(CountedBody::freed, 1);
}

// Where a block reads fields of a derived type, it first asserts on type(): static_cast checks
// nothing, and a wrong type would make it read members that are not there.
TEST(PortsEventTest, EveryTypeRoundTrips) {
  {
    // Two ports with different descriptors and names, so that an entry written or read at the
    // wrong index is noticed.
    UserMessageEvent event(2);
    event.set_port_name(kTarget);
    event.set_from_port(kFrom);
    event.set_control_seq(7);
    event.set_sequence_num(42);
    event.port_descriptors()[0] = MakeDescriptor(100);
    event.port_descriptors()[1] = MakeDescriptor(200);
    event.ports()[0] = PortName(5, 6);
    event.ports()[1] = PortName(7, 8);
    auto back = RoundTrip(event);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->type(), PortsEvent::Type::kUserMessage);
    auto* m = static_cast<UserMessageEvent*>(back.get());
    EXPECT_EQ(m->port_name(), kTarget);
    EXPECT_EQ(m->from_port(), kFrom);
    EXPECT_EQ(m->control_seq(), 7u);
    EXPECT_EQ(m->sequence_num(), 42u);
    ASSERT_EQ(m->num_ports(), 2u);
    ExpectSameDescriptor(m->port_descriptors()[0], event.port_descriptors()[0]);
    ExpectSameDescriptor(m->port_descriptors()[1], event.port_descriptors()[1]);
    EXPECT_EQ(m->ports()[0], PortName(5, 6));
    EXPECT_EQ(m->ports()[1], PortName(7, 8));
  }
  {
    // An invalid sender and an invalid control number are ordinary values to the format and must
    // come back unchanged.
    auto back = RoundTrip(PortAcceptedEvent(kTarget, kInvalidPortName, kInvalidSequenceNum));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type(), PortsEvent::Type::kPortAccepted);
    EXPECT_EQ(back->port_name(), kTarget);
    EXPECT_FALSE(back->from_port().is_valid());
    EXPECT_EQ(back->control_seq(), kInvalidSequenceNum);
  }
  {
    auto back = RoundTrip(BypassProxyEvent(kTarget, kFrom, 3, NodeName(1, 2), PortName(3, 4),
                                           NodeName(5, 6), PortName(7, 8)));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->type(), PortsEvent::Type::kBypassProxy);
    auto* e = static_cast<BypassProxyEvent*>(back.get());
    EXPECT_EQ(e->proxy_node(), NodeName(1, 2));
    EXPECT_EQ(e->proxy_port(), PortName(3, 4));
    EXPECT_EQ(e->proxy_target_node(), NodeName(5, 6));
    EXPECT_EQ(e->proxy_target_port(), PortName(7, 8));
    EXPECT_EQ(e->control_seq(), 3u);
  }
  {
    auto back = RoundTrip(BypassProxyAckEvent(kTarget, kFrom, 4, kInvalidSequenceNum));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->type(), PortsEvent::Type::kBypassProxyAck);
    EXPECT_EQ(static_cast<BypassProxyAckEvent*>(back.get())->last_seq(), kInvalidSequenceNum);
  }
  {
    auto back = RoundTrip(PeerClosedEvent(kTarget, kFrom, 5, 99));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->type(), PortsEvent::Type::kPeerClosed);
    EXPECT_EQ(static_cast<PeerClosedEvent*>(back.get())->last_seq(), 99u);
  }
  {
    PortDescriptor d = MakeDescriptor(300);
    auto back = RoundTrip(MergePortEvent(kTarget, kInvalidPortName, kInvalidSequenceNum,
                                         PortName(9, 9), d));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->type(), PortsEvent::Type::kMergePort);
    auto* e = static_cast<MergePortEvent*>(back.get());
    EXPECT_EQ(e->new_port_name(), PortName(9, 9));
    ExpectSameDescriptor(e->new_port_descriptor(), d);
  }
  {
    auto back = RoundTrip(ReadAckRequestEvent(kTarget, kFrom, 6, 12));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->type(), PortsEvent::Type::kReadAckRequest);
    EXPECT_EQ(static_cast<ReadAckRequestEvent*>(back.get())->seq_to_acknowledge(), 12u);
  }
  {
    auto back = RoundTrip(ReadAckEvent(kTarget, kFrom, 7, 13));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->type(), PortsEvent::Type::kReadAck);
    EXPECT_EQ(static_cast<ReadAckEvent*>(back.get())->seq_acknowledged(), 13u);
  }
  {
    auto back =
        RoundTrip(UpdatePreviousPeerEvent(kTarget, kFrom, 8, NodeName(1, 1), PortName(2, 2)));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->type(), PortsEvent::Type::kUpdatePreviousPeer);
    auto* e = static_cast<UpdatePreviousPeerEvent*>(back.get());
    EXPECT_EQ(e->new_node(), NodeName(1, 1));
    EXPECT_EQ(e->new_port(), PortName(2, 2));
  }
}

TEST(PortsEventTest, HeaderLayout) {
  // The control number has eight different bytes, so a reversed or partly copied word cannot pass.
  std::vector<uint8_t> bytes = Serialize(PeerClosedEvent(kTarget, kFrom, 0x0102030405060708, 9));
  // 48 header bytes plus the 8 bytes of last_seq.
  ASSERT_EQ(bytes.size(), 56u);
  uint32_t word;
  std::memcpy(&word, bytes.data(), 4);
  EXPECT_EQ(word, 4u);
  std::memcpy(&word, bytes.data() + 4, 4);
  EXPECT_EQ(word, 0u);
  uint64_t v;
  std::memcpy(&v, bytes.data() + 8, 8);
  EXPECT_EQ(v, 0x1111u);
  std::memcpy(&v, bytes.data() + 16, 8);
  EXPECT_EQ(v, 0x2222u);
  std::memcpy(&v, bytes.data() + 24, 8);
  EXPECT_EQ(v, 0x3333u);
  std::memcpy(&v, bytes.data() + 40, 8);
  EXPECT_EQ(v, 0x0102030405060708u);
  std::memcpy(&v, bytes.data() + 48, 8);
  EXPECT_EQ(v, 9u);
}

TEST(PortsEventTest, UserMessageLayoutPutsDescriptorsBeforeNames) {
  EXPECT_EQ(UserMessageEvent(0).GetSerializedSize(), 64u);
  UserMessageEvent event(3);
  for (size_t i = 0; i < 3; ++i) {
    event.port_descriptors()[i] = MakeDescriptor(i * 100);
    event.ports()[i] = PortName(0xAA00 + i, 0xBB);
  }
  std::vector<uint8_t> bytes = Serialize(event);
  // Three descriptors take 3 * 96 = 288 bytes and three names 3 * 16 = 48, together 336. The names
  // therefore start at 64 + 288 = 352.
  ASSERT_EQ(bytes.size(), 48u + 16 + 336);
  uint32_t n;
  std::memcpy(&n, bytes.data() + 56, 4);
  EXPECT_EQ(n, 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* descriptor = bytes.data() + 64 + 96 * i;
    uint64_t v;
    std::memcpy(&v, descriptor, 8);
    // Descriptor i was made with seed i * 100, so the first word of its peer node is 1, 101 or
    // 201.
    EXPECT_EQ(v, i * 100 + 1);
    EXPECT_EQ(descriptor[88], 1);
    // The seven bytes after peer_closed only fill the descriptor up to 96 and must go out as
    // zeros, not as whatever memory held.
    for (int r = 89; r < 96; ++r) EXPECT_EQ(descriptor[r], 0);
    std::memcpy(&v, bytes.data() + 64 + 288 + 16 * i, 8);
    EXPECT_EQ(v, 0xAA00 + i);
  }
}

// Bytes of a user message event with `n` ports and `payload` payload bytes
// (descriptors and names valid wherever the bytes reach).
std::vector<uint8_t> UserMessageBytes(uint32_t n, size_t payload) {
  UserMessageEvent event(n);
  for (size_t i = 0; i < n; ++i) {
    event.port_descriptors()[i] = MakeDescriptor(i);
    event.ports()[i] = PortName(i + 1, 1);
  }
  std::vector<uint8_t> bytes = Serialize(event);
  // This both cuts and pads. Two ports serialize to 288 bytes: a payload of 239 drops the last
  // byte of the second name, while 340 appends 100 bytes of 0x5A that stand for a body.
  bytes.resize(48 + payload, 0x5A);
  return bytes;
}

// Sizes are tried at the smallest payload and one byte below it. The minimum follows from the
// fields: a bypass has four 16-byte names (64), a merge a name and a descriptor (16 + 96 = 112),
// an update two names (32). Longer input is accepted.
TEST(PortsEventTest, BoundaryTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool expect_event;
  };
  std::vector<uint8_t> accepted = Serialize(PortAcceptedEvent(kTarget, kFrom, 1));
  std::vector<uint8_t> ack = Serialize(BypassProxyAckEvent(kTarget, kFrom, 1, 1));
  std::vector<uint8_t> type9 = accepted;
  // These edits rely on the type word being stored low byte first: byte 0 holds the small value
  // and byte 3 the top bit. The word in top_bit is then 0x80000001, which must not pass for type
  // 1.
  type9[0] = 9;
  std::vector<uint8_t> top_bit = accepted;
  top_bit[3] = 0x80;
  std::vector<uint8_t> bypass = Serialize(BypassProxyEvent(kTarget, kFrom, 1, NodeName(1, 1),
                                                           PortName(1, 1), NodeName(1, 1),
                                                           PortName(1, 1)));
  std::vector<uint8_t> merge = Serialize(
      MergePortEvent(kTarget, kFrom, 1, PortName(1, 1), MakeDescriptor(1)));
  std::vector<uint8_t> update =
      Serialize(UpdatePreviousPeerEvent(kTarget, kFrom, 1, NodeName(1, 1), PortName(1, 1)));
  std::vector<uint8_t> huge_count = UserMessageBytes(0, 16);
  // The count now claims 4294967295 ports with no bytes behind them, so it has to be weighed
  // against the length of the input before it sizes anything.
  std::memset(huge_count.data() + 56, 0xFF, 4);
  std::vector<uint8_t> with_surplus = accepted;
  with_surplus.resize(200, 1);

  std::vector<Case> cases = {
      {"47 bytes", std::vector<uint8_t>(accepted.begin(), accepted.begin() + 47), false},
      {"48 bytes of type 1", accepted, true},
      {"type 1 with surplus bytes", with_surplus, true},
      {"48 bytes of type 3", std::vector<uint8_t>(ack.begin(), ack.begin() + 48), false},
      {"56 bytes of type 3", ack, true},
      {"type 9", type9, false},
      {"type with the top bit set", top_bit, false},
      {"user message with 15 payload bytes", UserMessageBytes(0, 15), false},
      {"user message with 16 payload bytes", UserMessageBytes(0, 16), true},
      {"n = 2 with 16 + 224 - 1 payload bytes", UserMessageBytes(2, 16 + 224 - 1), false},
      {"n = 2 with 16 + 224 payload bytes", UserMessageBytes(2, 16 + 224), true},
      {"n = 2 with a body after the ports", UserMessageBytes(2, 16 + 224 + 100), true},
      {"n = 0xFFFFFFFF in 16 payload bytes", huge_count, false},
      {"bypass with 63 payload bytes", std::vector<uint8_t>(bypass.begin(), bypass.end() - 1),
       false},
      {"bypass with 64 payload bytes", bypass, true},
      {"merge with 111 payload bytes", std::vector<uint8_t>(merge.begin(), merge.end() - 1),
       false},
      {"merge with 112 payload bytes", merge, true},
      {"update with 31 payload bytes", std::vector<uint8_t>(update.begin(), update.end() - 1),
       false},
      {"update with 32 payload bytes", update, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto event = PortsEvent::Deserialize(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(event != nullptr, c.expect_event);
  }

  // The ports are read from where they are; the rest is left to the body.
  std::vector<uint8_t> bytes = UserMessageBytes(2, 16 + 224 + 100);
  auto event = PortsEvent::Deserialize(bytes.data(), bytes.size());
  ASSERT_TRUE(event);
  auto* message = static_cast<UserMessageEvent*>(event.get());
  ASSERT_EQ(message->num_ports(), 2u);
  EXPECT_EQ(message->ports()[1], PortName(2, 1));
  // 388 bytes went in but 288 are counted: the 100 bytes after the ports are not attached as a
  // message, so they do not add to the size.
  EXPECT_EQ(message->GetSerializedSize(), 48u + 16 + 224);
}

TEST(PortsEventTest, ZeroNamesInCarriedPortsAndMergesAreRefused) {
  // Which name of the first carried port is zeroed: the carried name, or one
  // of the four names of its descriptor.
  struct Case {
    const char* what;
    size_t offset;  // from the start of the event
  };
  // The names follow both descriptors, so the first carried name is at 48 + 16 + 192 = 256, while
  // the descriptor names lie 16 bytes apart from 64 on.
  const Case cases[] = {
      {"carried port name", 48 + 16 + 2 * 96},
      {"descriptor peer node", 48 + 16 + 0},
      {"descriptor peer port", 48 + 16 + 16},
      {"descriptor referring node", 48 + 16 + 32},
      {"descriptor referring port", 48 + 16 + 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = UserMessageBytes(2, 16 + 224);
    // All 16 bytes are cleared because a name with one non-zero word is still valid.
    std::memset(bytes.data() + c.offset, 0, 16);
    EXPECT_FALSE(PortsEvent::Deserialize(bytes.data(), bytes.size()));
  }
  // A merge has its new port name first, at 48, and the descriptor after it, at 64; a user message
  // has them the other way round. The offsets are that name and the descriptor's four.
  for (size_t offset : {48u, 48u + 16, 48u + 16 + 16, 48u + 16 + 32, 48u + 16 + 48}) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> bytes = Serialize(
        MergePortEvent(kTarget, kFrom, 1, PortName(1, 1), MakeDescriptor(1)));
    std::memset(bytes.data() + offset, 0, 16);
    EXPECT_FALSE(PortsEvent::Deserialize(bytes.data(), bytes.size()));
  }
  // A zero target or sender is no concern of the format: those events exist
  // (port accepted, the dead-proxy broadcast).
  std::vector<uint8_t> bytes = Serialize(
      BypassProxyEvent(kInvalidPortName, kInvalidPortName, kInvalidSequenceNum, NodeName(1, 1),
                       PortName(1, 1), kInvalidNodeName, kInvalidPortName));
  EXPECT_TRUE(PortsEvent::Deserialize(bytes.data(), bytes.size()));
}

TEST(PortsEventTest, PeerClosedByteIsReadAsNotZero) {
  for (uint8_t value : {0, 1, 2, 0x80, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(value));
    std::vector<uint8_t> bytes = UserMessageBytes(1, 16 + 112);
    // With one port the byte sits at 48 + 16 + 88 = 152.
    bytes[48 + 16 + 88] = value;
    auto event = PortsEvent::Deserialize(bytes.data(), bytes.size());
    ASSERT_TRUE(event);
    bool closed = static_cast<UserMessageEvent*>(event.get())->port_descriptors()[0].peer_closed;
    EXPECT_EQ(closed, value != 0);
    // Written back as 0 or 1.
    std::vector<uint8_t> again = Serialize(*event);
    // An input of 0x80 comes back as 1, so output cannot be compared with input byte for byte
    // here.
    EXPECT_EQ(again[48 + 16 + 88], value != 0 ? 1 : 0);
  }
}

TEST(PortsEventTest, OnlyTheDeadProxyBroadcastClones) {
  BypassProxyEvent targeted(kTarget, kFrom, 1, NodeName(1, 1), PortName(2, 2), NodeName(3, 3),
                            PortName(4, 4));
  EXPECT_FALSE(targeted.CloneForBroadcast());
  // Target, sender and proxy target are all invalid, so the event is addressed to no single port.
  // The one above names a port and must give null.
  BypassProxyEvent dead(kInvalidPortName, kInvalidPortName, kInvalidSequenceNum, NodeName(1, 1),
                        PortName(2, 2), kInvalidNodeName, kInvalidPortName);
  auto clone = dead.CloneForBroadcast();
  ASSERT_TRUE(clone);
  // Comparing the bytes covers header and payload at once.
  EXPECT_EQ(Serialize(*clone), Serialize(dead));
  EXPECT_FALSE(PeerClosedEvent(kTarget, kFrom, 1, 1).CloneForBroadcast());
}

}  // namespace
}  // namespace vyro::core::ports
