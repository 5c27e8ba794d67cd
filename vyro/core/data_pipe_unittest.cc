// Data pipes through the API table of a host that loads the built DLL, and
// inside this process where a state has to be forged, a control message
// injected or a message build made to fail.
#include "vyro/core/data_pipe.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/memory/platform_shared_region.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"
#include "vyro/core/core.h"
#include "vyro/core/data_pipe_consumer_dispatcher.h"
#include "vyro/core/data_pipe_producer_dispatcher.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/request_context.h"
#include "vyro/core/test/core_test_util.h"
#include "vyro/core/user_message_impl.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {
namespace {

// Each case runs in a child process of its own, so a crash shows up as a bad exit code for that
// name and the loop goes on. Only a child that cannot be started ends the test early.
TEST(DataPipeTest, TheHostCasesPass) {
  for (const wchar_t* name : {L"options-and-flags", L"ring-and-two-phase", L"read-and-write-flags",
                              L"peer-closed", L"transfer", L"transit-refusals",
                              L"to-a-child"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    const base::test::ChildResult child =
        base::test::RunFixture(L"vyro_data_pipe_host_fixture", name);
    ASSERT_TRUE(child.started) << child.output;
    EXPECT_EQ(child.exit_code, 0u) << child.output;
    // The output is searched as well, so a failure the child printed counts even if it exited with
    // 0.
    EXPECT_EQ(child.output.find("FAILED"), std::string::npos) << child.output;
  }
}

// A dispatcher that travels but whose serialization always fails, to make a
// message build fail after the ends before it were serialized.
class UnserializableDispatcher : public Dispatcher {
 public:
  DispatcherType GetType() const override { return DispatcherType::kPlatformHandle; }
  VyroResult Close() override { return kVyroResultOk; }
  // Fails without touching its outputs, which leaves the message builder to undo the ends it has
  // already serialized.
  bool EndSerialize(void*, ports::PortName*, PlatformHandle*) override { return false; }
};

class DataPipeCoreTest : public test::CoreTest {
 protected:
  void SetUp() override {
    test::CoreTest::SetUp();
    // One-byte elements and a 16-byte ring: every byte count is a whole number of elements, and 17
    // is the smallest count that cannot fit.
    const VyroCreateDataPipeOptions options = {sizeof(options), 0, 1, 16};
    ASSERT_EQ(core()->CreateDataPipe(&options, &producer_, &consumer_), kVyroResultOk);
  }
  // Tests also call this and SetUp directly to swap in a fresh pipe in the middle of a test; SetUp
  // then overwrites both handles.
  void TearDown() override {
    core()->Close(producer_);
    core()->Close(consumer_);
    test::CoreTest::TearDown();
  }

  // The pointer holds no reference for the caller, so use it only while `producer_` is open. The
  // cast is unchecked and relies on the handle naming a producer.
  DataPipeProducerDispatcher* producer() {
    return static_cast<DataPipeProducerDispatcher*>(core()->GetDispatcher(producer_).get());
  }
  DataPipeConsumerDispatcher* consumer() {
    return static_cast<DataPipeConsumerDispatcher*>(core()->GetDispatcher(consumer_).get());
  }

  // The count actually written is dropped, and a write cut to the free space also returns OK, so
  // callers should pass only text that fits.
  VyroResult Write(const std::string& text) {
    uint32_t num_bytes = static_cast<uint32_t>(text.size());
    return core()->WriteData(producer_, text.data(), &num_bytes, nullptr);
  }
  std::string Read(uint32_t num_bytes) {
    std::string out(num_bytes, '\0');
    // `num_bytes` goes in as the room in `out` and comes back as the count read, so a short read
    // shrinks the string. A failure becomes text that matches no expected data and shows the
    // result code in the test output.
    const VyroResult result = core()->ReadData(consumer_, nullptr, out.data(), &num_bytes);
    if (result != kVyroResultOk) return "<result " + std::to_string(result) + ">";
    out.resize(num_bytes);
    return out;
  }

  // Sends a control message of `payload` from the port whose peer is
  // `control_port`'s, as a misbehaving other end would.
  void Inject(const ports::PortRef& sender, const void* payload, uint32_t num_bytes) {
    // Must exist before the send: delivery can change the receiver's signals, and its watchers
    // queue their events in the thread's request context.
    RequestContext request_context;
    std::unique_ptr<ports::UserMessageEvent> event;
    ASSERT_EQ(UserMessageImpl::CreateSerialized(num_bytes, nullptr, 0, &event), kVyroResultOk);
    // Copies just `num_bytes`, so a caller can send a truncated message, such as the first 4 bytes
    // of an 8-byte one.
    std::memcpy(UserMessageImpl::From(event.get())->user_payload(), payload, num_bytes);
    GetCore()->GetNodeController()->SendUserMessage(sender, std::move(event));
  }

  VyroHandle producer_ = 0;
  VyroHandle consumer_ = 0;
};

// The control port of the producer is the consumer's peer and the other
// way round, so a message sent from one reaches the other end.
TEST_F(DataPipeCoreTest, BadControlMessagesMarkThePeerClosed) {
  struct Case {
    const char* name;
    bool to_consumer;
    DataPipeControlMessage message;
    uint32_t num_bytes;
  };
  // Each entry breaks one rule: a command meant for the other end, an unknown command, a wrong
  // size or an impossible count. 17 bytes written is one more than the 16-byte ring holds. One
  // byte read is impossible on a new pipe, since all 16 bytes are already free and the producer's
  // count would become 17.
  const Case cases[] = {
      {"DATA_WAS_READ to a consumer", true, {kDataPipeDataWasRead, 1}, 8},
      {"more bytes written than the ring holds", true, {kDataPipeDataWasWritten, 17}, 8},
      {"a 4-byte control message", true, {kDataPipeDataWasWritten, 1}, 4},
      {"DATA_WAS_WRITTEN to a producer", false, {kDataPipeDataWasWritten, 1}, 8},
      {"an unknown command", false, {7, 1}, 8},
      {"more bytes read than were written", false, {kDataPipeDataWasRead, 1}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left an end that regards its peer as closed, and that would let the next one
    // pass without its message being refused.
    TearDown();
    SetUp();
    const ports::PortRef sender = c.to_consumer ? producer()->control_port_for_testing()
                                                : consumer()->control_port_for_testing();
    const VyroHandle receiver = c.to_consumer ? consumer_ : producer_;
    Inject(sender, &c.message, c.num_bytes);
    VyroSignalsState state = {};
    // There is no wait after the injection, so the test relies on the message having been taken by
    // the time the signals are queried.
    ASSERT_EQ(core()->QuerySignalsState(receiver, &state), kVyroResultOk);
    EXPECT_TRUE(state.satisfied_signals & kVyroSignalPeerClosed);
  }
  // A well-formed announcement is heard.
  TearDown();
  SetUp();
  const DataPipeControlMessage written = {kDataPipeDataWasWritten, 3};
  Inject(producer()->control_port_for_testing(), &written, sizeof(written));
  // The exact comparison also shows that peer closed is not set: 3 bytes fit the ring, so the
  // refusals above come from the messages and not from the way they are injected.
  EXPECT_EQ(Satisfied(consumer_), kVyroSignalReadable | kVyroSignalNewDataReadable);
}

TEST_F(DataPipeCoreTest, AnEndWhoseMessageFailsToBuildKeepsWorking) {
  // One failing dispatcher serves both rounds, since an aborted build leaves it with its handle
  // still open.
  const VyroHandle failing = core()->AddDispatcher(base::MakeRefCounted<UnserializableDispatcher>());
  ASSERT_NE(failing, 0u);
  ASSERT_EQ(Write("abc"), kVyroResultOk);
  for (VyroHandle end : {producer_, consumer_}) {
    SCOPED_TRACE(end == producer_ ? "producer" : "consumer");
    VyroMessageHandle message = 0;
    ASSERT_EQ(core()->CreateMessage(nullptr, &message), kVyroResultOk);
    // The order matters: the pipe end comes first, so it has already been serialized when the
    // second handle makes the build fail.
    const VyroHandle handles[2] = {end, failing};
    // Committing the size makes the message get built within this call, so the failure is returned
    // here and not by a later write.
    const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                                 kVyroAppendMessageDataFlagCommitSize};
    void* buffer = nullptr;
    EXPECT_EQ(core()->AppendMessageData(message, 0, handles, 2, &commit, &buffer, nullptr),
              kVyroResultAborted);
    core()->DestroyMessage(message);
  }
  // "abc" was written at offset 0 before the failed builds, so "def" must land at 3 and "ghi" at
  // 6. Reading "abcdef" in one go shows that neither end lost its offset or count, and the last
  // pair shows that announcements still pass after that.
  EXPECT_EQ(Write("def"), kVyroResultOk);
  EXPECT_EQ(Read(6), "abcdef");
  EXPECT_EQ(Write("ghi"), kVyroResultOk);
  EXPECT_EQ(Read(3), "ghi");
  core()->Close(failing);
}

// A state as a peer may write it, with a section handle beside it.
class DataPipeStateTest : public DataPipeCoreTest {
 protected:
  void SetUp() override {
    DataPipeCoreTest::SetUp();
    region_ = base::PlatformSharedRegion::CreateWritable(16);
    ASSERT_TRUE(region_.IsValid());
    // Together with the region's own guid below, this makes a state that is accepted as it stands,
    // so a refused case can be put down to the one thing it changes.
    state_.options = {sizeof(VyroCreateDataPipeOptions), 0, 1, 16};
    state_.pipe_id = 7;
    state_.guid_high = region_.GetGuid().high();
    state_.guid_low = region_.GetGuid().low();
    // A free port pair stands for the control pipe.
    GetCore()->GetNodeController()->node()->CreatePortPair(&port_, &peer_);
  }
  void TearDown() override {
    GetCore()->GetNodeController()->ClosePort(port_);
    GetCore()->GetNodeController()->ClosePort(peer_);
    DataPipeCoreTest::TearDown();
  }

  // Duplicates the section handle with only the access asked for, so the same region can be
  // offered as writable or read-only. The result owns the duplicate, and `region_` keeps its own
  // handle.
  PlatformHandle Section(DWORD access) {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), region_.GetHandle(), ::GetCurrentProcess(), &copy,
                      access, FALSE, 0);
    return PlatformHandle(base::win::ScopedHandle(copy));
  }

  base::PlatformSharedRegion region_;
  DataPipeEndState state_;
  ports::PortRef port_;
  ports::PortRef peer_;
};

TEST_F(DataPipeStateTest, OnlyAStateThatFitsItsRingDeserializes) {
  constexpr DWORD kReadWrite = FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY;
  struct Case {
    const char* name;
    // Edits a copy of the good state. It is a plain function pointer, so the lambdas in the table
    // cannot capture anything.
    void (*change)(DataPipeEndState*);
    uint64_t num_bytes;
    uint64_t num_ports;
    bool known_port;
    DWORD access;  // 0: no handle
    bool made;
  };
  // With a capacity of 16, offsets run from 0 to 15 but counts from 0 to 16: an offset of 16 lies
  // past the ring, while a count of 16 is a ring wholly free or wholly readable. The oversized
  // capacity is 1 << 20, or 1,048,576 bytes, because memory is mapped in whole pages and a figure
  // just above 16 could still fit.
  const Case cases[] = {
      {"as written", [](DataPipeEndState*) {}, 56, 1, true, kReadWrite, true},
      {"offset = capacity", [](DataPipeEndState* s) { s->offset = 16; }, 56, 1, true, kReadWrite,
       false},
      {"count above capacity", [](DataPipeEndState* s) { s->count = 17; }, 56, 1, true, kReadWrite,
       false},
      {"count = capacity", [](DataPipeEndState* s) { s->count = 16; }, 56, 1, true, kReadWrite,
       true},
      {"element 0", [](DataPipeEndState* s) { s->options.element_num_bytes = 0; }, 56, 1, true,
       kReadWrite, false},
      {"element above capacity", [](DataPipeEndState* s) { s->options.element_num_bytes = 17; }, 56,
       1, true, kReadWrite, false},
      {"capacity 0",
       [](DataPipeEndState* s) {
         s->options.capacity_num_bytes = 0;
         s->options.element_num_bytes = 0;
       },
       56, 1, true, kReadWrite, false},
      {"capacity above the section", [](DataPipeEndState* s) { s->options.capacity_num_bytes = 1 << 20; },
       56, 1, true, kReadWrite, false},
      {"identity 0",
       [](DataPipeEndState* s) {
         s->guid_high = 0;
         s->guid_low = 0;
       },
       56, 1, true, kReadWrite, false},
      {"55 bytes", [](DataPipeEndState*) {}, 55, 1, true, kReadWrite, false},
      {"57 bytes", [](DataPipeEndState*) {}, 57, 1, true, kReadWrite, false},
      {"no port", [](DataPipeEndState*) {}, 56, 0, true, kReadWrite, false},
      {"an unknown port", [](DataPipeEndState*) {}, 56, 1, false, kReadWrite, false},
      {"no handle", [](DataPipeEndState*) {}, 56, 1, true, 0, false},
      {"a read-only section", [](DataPipeEndState*) {}, 56, 1, true, FILE_MAP_READ | SECTION_QUERY,
       false},
  };
  // Producer and consumer must accept and refuse the same states, so both go through the whole
  // table.
  for (int kind = 0; kind < 2; ++kind) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind ? "consumer, " : "producer, ") + c.name);
      RequestContext request_context;
      // A copy for each case, so that one case's change does not carry over into the next.
      DataPipeEndState state = state_;
      c.change(&state);
      // Larger than the 56-byte state so that the case claiming 57 bytes still reads inside the
      // array.
      uint8_t bytes[64] = {};
      WriteDataPipeState(state, bytes);
      // The second name belongs to no port on this node. The array keeps one entry even for the
      // case that passes a port count of 0.
      const ports::PortName names[1] = {c.known_port ? port_.name() : ports::PortName(0x77, 0x77)};
      PlatformHandle handles[1];
      if (c.access) handles[0] = Section(c.access);
      base::RefPtr<Dispatcher> made = Dispatcher::Deserialize(
          static_cast<int32_t>(kind ? DispatcherType::kDataPipeConsumer
                                    : DispatcherType::kDataPipeProducer),
          bytes, c.num_bytes, names, c.num_ports, handles, c.access ? 1 : 0);
      EXPECT_EQ(made != nullptr, c.made);
      if (made) {
        // It holds the port now; closing it closes the port too.
        EXPECT_EQ(made->Close(), kVyroResultOk);
        // The end closed `port_`, so this pair is used up. Both members are set again because the
        // next case needs an open port and TearDown closes whatever they hold.
        GetCore()->GetNodeController()->ClosePort(peer_);
        GetCore()->GetNodeController()->node()->CreatePortPair(&port_, &peer_);
      }
    }
  }
}

// An end whose state says what a peer chose: here the consumer of a ring
// whose section is read-only.
class ForgedConsumer : public Dispatcher {
 public:
  ForgedConsumer(const DataPipeEndState& state, const ports::PortName& port, PlatformHandle section)
      : state_(state), port_(port), section_(std::move(section)) {}
  // The type decides how the receiver reads the state, so this forged one goes through the
  // consumer's deserialization.
  DispatcherType GetType() const override { return DispatcherType::kDataPipeConsumer; }
  VyroResult Close() override { return kVyroResultOk; }
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override {
    *num_bytes = kSerializedDataPipeStateSize;
    *num_ports = 1;
    *num_platform_handles = 1;
  }
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override {
    WriteDataPipeState(state_, destination);
    ports[0] = port_;
    // Gives away the only handle this object has, so it can be serialized just once.
    platform_handles[0] = std::move(section_);
    return true;
  }

 private:
  const DataPipeEndState state_;
  const ports::PortName port_;
  PlatformHandle section_;
};

TEST_F(DataPipeStateTest, AMessageCarryingAnEndOverAReadOnlySectionYieldsNoHandles) {
  VyroHandle pipe0 = 0, pipe1 = 0;
  ASSERT_EQ(core()->CreateMessagePipe(nullptr, &pipe0, &pipe1), kVyroResultOk);
  const VyroHandle forged = core()->AddDispatcher(base::MakeRefCounted<ForgedConsumer>(
      state_, port_.name(), Section(FILE_MAP_READ | SECTION_QUERY)));
  const VyroMessageHandle message = NewMessage("forged", &forged, 1);
  ASSERT_NE(message, 0u);
  ASSERT_EQ(core()->WriteMessage(pipe0, message, nullptr), kVyroResultOk);
  VyroMessageHandle received = 0;
  // Reading the message still succeeds; the bad end is refused only when the handles are taken out
  // by GetMessageData.
  ASSERT_EQ(core()->ReadMessage(pipe1, nullptr, &received), kVyroResultOk);
  void* payload = nullptr;
  uint32_t num_bytes = 0;
  VyroHandle handles[1] = {};
  uint32_t num_handles = 1;
  EXPECT_EQ(core()->GetMessageData(received, nullptr, &payload, &num_bytes, handles, &num_handles),
            kVyroResultAborted);
  // The caller must not be left with a handle it would have to close after an aborted call.
  EXPECT_EQ(handles[0], 0u);
  core()->DestroyMessage(received);
  // The carried control port was closed with the refused state.
  ports::PortStatus status;
  // Asked of the other port of the pair, which is still open here. If the refused port stayed
  // open, whoever holds this side would never learn that no end was made.
  ASSERT_EQ(GetCore()->GetNodeController()->node()->GetPortStatus(peer_, &status),
            ports::kPortsOk);
  EXPECT_TRUE(status.peer_closed);
  core()->Close(pipe0);
  core()->Close(pipe1);
}

TEST(DataPipeRingTest, CopiesWrapAtTheEndAndOffsetsAdvanceModuloTheCapacity) {
  char ring[10] = {};
  // Only 3 bytes remain after offset 7, so "abc" fills 7 to 9 and "def" wraps to 0 to 2; bytes 3
  // to 6 stay zero.
  CopyIntoRing(ring, 10, 7, "abcdef", 6);
  // The explicit length of 10 is needed because the expected bytes contain zeros, at which a plain
  // literal would stop.
  EXPECT_EQ(std::string(ring, 10), std::string("def\0\0\0\0abc", 10));
  char out[6] = {};
  CopyFromRing(ring, 10, 7, out, 6);
  EXPECT_EQ(std::string(out, 6), "abcdef");
  // 7 + 6 is 13, which is 3 modulo 10.
  EXPECT_EQ(AdvanceRingOffset(7, 6, 10), 3u);
  // The sum is 0x100000010, which does not fit in 32 bits; less the capacity it is 0x11. A 32-bit
  // sum would wrap to 0x10 and leave the offset one byte short.
  EXPECT_EQ(AdvanceRingOffset(0xFFFFFFF0u, 0x20, 0xFFFFFFFFu), 0x11u);
  // 10 bytes hold three whole 3-byte elements, and the odd byte is dropped.
  EXPECT_EQ(WholeElements(10, 3), 9u);
}

}  // namespace
}  // namespace vyro::core
