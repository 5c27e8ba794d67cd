/*
 * Checks how a user message is built, committed, taken apart again and turned into channel bytes.
 * Most tests drive the public calls of Core and then look inside the message through its handle;
 * the test of arriving headers writes raw bytes and adopts them directly. A message goes from
 * creation through append and commit to a write, or is taken as a channel message for sending.
 * Attachments belong to the message once a commit succeeds, and a commit that fails gives them
 * back to the host.
 */
#include "vyro/core/user_message_impl.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/debug/dump_without_crashing.h"
#include "gtest/gtest.h"
#include "vyro/core/core.h"
#include "vyro/core/message_pipe_dispatcher.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/test/core_test_util.h"

namespace vyro::core {
namespace {

// A kind that travels but refuses to write its state.
class RefusingDispatcher : public Dispatcher {
 public:
  // A borrowed type: the refusal comes from EndSerialize, not from the kind, so an attempt still
  // begins a transit before it fails.
  DispatcherType GetType() const override { return DispatcherType::kPlatformHandle; }
  VyroResult Close() override {
    ++closes;
    return kVyroResultOk;
  }
  // Announces four bytes of state and no ports or platform handles, so there is something to lay
  // out that EndSerialize then declines to write.
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override {
    *num_bytes = 4;
    *num_ports = 0;
    *num_platform_handles = 0;
  }
  bool EndSerialize(void*, ports::PortName*, PlatformHandle*) override { return false; }
  // Grants the transit, so that a failed commit has something to undo through CancelTransit.
  bool BeginTransit() override {
    ++transits;
    return true;
  }
  void CancelTransit() override { ++cancels; }

  // Public so that the test can read them through its own reference. Cancels count handles given
  // back, closes count handles used up.
  int closes = 0;
  int transits = 0;
  int cancels = 0;

 private:
  // Private because the object is reference counted: it goes away with its last reference, never
  // by a direct delete.
  ~RefusingDispatcher() override = default;
};

// Copies the bytes out instead of casting the pointer, so any offset works whatever its alignment.
// The value is read in the host's byte order.
uint32_t U32At(const void* base, size_t offset) {
  uint32_t value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(value));
  return value;
}

class UserMessageImplTest : public test::CoreTest {
 protected:
  // The pointer is borrowed from the message and must not be used after the message is destroyed
  // or given away.
  UserMessageImpl* Impl(VyroMessageHandle message) { return UserMessageImpl::FromHandle(message); }
};

// Pins the byte layout: 8 bytes, the serialized event, the message header, then the user payload.
// For one pipe end the header takes 8 fixed bytes, a 16-byte table entry and 16 bytes of state,
// which makes 40.
TEST_F(UserMessageImplTest, AnAttachedPipeEndIsLaidOutAfterTheEvent) {
  VyroHandle p0 = 0, p1 = 0;
  ASSERT_EQ(core()->CreateMessagePipe(nullptr, &p0, &p1), kVyroResultOk);
  // Read before the attach, while p1 still leads to a dispatcher; once the message is made the
  // handle no longer resolves.
  const ports::PortName carried =
      static_cast<MessagePipeDispatcher*>(core()->GetDispatcher(p1).get())->port_for_testing().name();
  const VyroMessageHandle message = NewMessage("abc", &p1, 1);
  ASSERT_NE(message, 0u);
  UserMessageImpl* impl = Impl(message);
  ports::UserMessageEvent* event = UserMessageImpl::EventFromHandle(message);
  ASSERT_EQ(event->num_ports(), 1u);
  EXPECT_EQ(event->ports()[0], carried);
  EXPECT_EQ(impl->header_size_for_testing(), 40u);
  EXPECT_EQ(impl->AttachedHandleCount(), 1u);
  // A pipe end travels as a port name inside the event, so the channel message has no platform
  // handle to carry.
  EXPECT_EQ(impl->channel_message_for_testing()->AttachedHandleCount(), 0u);

  const char* payload = static_cast<const char*>(impl->channel_message_for_testing()->PayloadBytes());
  const uint64_t event_size = event->GetSerializedSize();
  EXPECT_EQ(U32At(payload, 0), 5u);
  EXPECT_EQ(U32At(payload, 4), 0u);
  const char* header = payload + 8 + event_size;
  EXPECT_EQ(header, impl->header_for_testing());
  EXPECT_EQ(U32At(header, 0), 1u);
  EXPECT_EQ(U32At(header, 4), 40u);
  // {type 1, 16 bytes, 1 port, 0 handles}, then the state {pipe id, 1}.
  EXPECT_EQ(U32At(header, 8), 1u);
  EXPECT_EQ(U32At(header, 12), 16u);
  EXPECT_EQ(U32At(header, 16), 1u);
  EXPECT_EQ(U32At(header, 20), 0u);
  // The state starts at 24, right after the table entry. The eight-byte pipe id comes first, which
  // puts this byte at offset 32; the state's 16 bytes end at 40, where the user payload begins.
  EXPECT_EQ(static_cast<int8_t>(header[24 + 8]), 1);
  EXPECT_EQ(std::string(header + 40, 3), "abc");
  EXPECT_EQ(impl->user_payload(), header + 40);

  // The attach took the handle value from the host, so closing it is refused even though the port
  // lives on in the message.
  EXPECT_EQ(core()->Close(p1), kVyroResultInvalidArgument);
  EXPECT_EQ(core()->DestroyMessage(message), kVyroResultOk);
  // Destroying the message closed the carried end.
  EXPECT_EQ(Satisfied(p0), kVyroSignalPeerClosed);
  EXPECT_EQ(core()->Close(p0), kVyroResultOk);
}

// An attachment that cannot be serialized fails the commit: the message
// stays uncommitted (a write refuses it) and the handle is the host's again.
TEST_F(UserMessageImplTest, ACommitThatCannotSerializeItsAttachmentsFails) {
  auto refusing = base::MakeRefCounted<RefusingDispatcher>();
  // One handle serves all three attempts below, which works only because each failed commit makes
  // it usable again.
  const VyroHandle handle = core()->AddDispatcher(refusing);
  VyroHandle p0 = 0, p1 = 0;
  ASSERT_EQ(core()->CreateMessagePipe(nullptr, &p0, &p1), kVyroResultOk);

  for (bool through_append : {false, true}) {
    SCOPED_TRACE(through_append ? "commit flag of append" : "commit of its own");
    VyroMessageHandle message = 0;
    core()->CreateMessage(nullptr, &message);
    // Four bytes without attachments come first, so the handle is later added to a message that
    // already has its buffer.
    ASSERT_EQ(core()->AppendMessageData(message, 4, nullptr, 0, nullptr, nullptr, nullptr),
              kVyroResultOk);
    const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                                 kVyroAppendMessageDataFlagCommitSize};
    if (through_append) {
      EXPECT_EQ(core()->AppendMessageData(message, 0, &handle, 1, &commit, nullptr, nullptr),
                kVyroResultAborted);
    } else {
      // Without the commit flag the attachment is merely pending, so this append succeeds and the
      // refusal shows up at CommitSize.
      ASSERT_EQ(core()->AppendMessageData(message, 0, &handle, 1, nullptr, nullptr, nullptr),
                kVyroResultOk);
      EXPECT_EQ(Impl(message)->PendingAttachmentCountForTesting(), 1u);
      EXPECT_EQ(Impl(message)->CommitSize(), kVyroResultAborted);
    }
    EXPECT_FALSE(Impl(message)->IsCommitted());
    EXPECT_EQ(Impl(message)->PendingAttachmentCountForTesting(), 0u);
    EXPECT_EQ(Impl(message)->AttachedHandleCount(), 0u);
    EXPECT_EQ(core()->WriteMessage(p0, message, nullptr), kVyroResultInvalidArgument);
    // Reading gives a result instead of text: the refused write put nothing into the pipe.
    EXPECT_EQ(ReadText(p1), "<result 17>");
  }
  // A first build that fails leaves the message as it was.
  VyroMessageHandle message = 0;
  core()->CreateMessage(nullptr, &message);
  // Here the handle comes with the very first bytes, so the refusal surfaces in this append
  // although no commit flag is given.
  EXPECT_EQ(core()->AppendMessageData(message, 4, &handle, 1, nullptr, nullptr, nullptr),
            kVyroResultAborted);
  EXPECT_FALSE(Impl(message)->IsSerialized());
  EXPECT_EQ(core()->DestroyMessage(message), kVyroResultOk);

  // Two attempts in the loop and one first build make three. Each transit begun was cancelled, and
  // no close means that the dispatcher stayed with the host throughout.
  EXPECT_EQ(refusing->transits, 3);
  EXPECT_EQ(refusing->cancels, 3);
  EXPECT_EQ(refusing->closes, 0);
  EXPECT_EQ(core()->Close(handle), kVyroResultOk);
  core()->Close(p0);
  core()->Close(p1);
}

// Arriving headers: short or inconsistent ones are refused at adoption, an
// absurd count of attachments at extraction.
TEST_F(UserMessageImplTest, ArrivingHeadersAreCheckedAtAdoptionAndExtraction) {
  struct Case {
    const char* name;
    // Counts from the start of the header to the end of the payload, so it covers header and user
    // payload together.
    uint64_t size;
    uint32_t num_dispatchers;
    uint32_t header_size;
    bool adopted;
    // Looked at only for adopted cases; the refused ones leave the loop before extraction.
    VyroResult extracted;
  };
  // One attachment needs 8 + 16 = 24 bytes of header, so a header size of 16 fits the payload and
  // passes adoption, then fails when the table is read. A header size of 17 cannot fit into 16
  // bytes and is refused at once.
  const Case cases[] = {
      {"short", 7, 0, 0, false, 0},
      {"header beyond the payload", 16, 0, 17, false, 0},
      {"1048577 attachments", 16, 1048577, 8, false, 0},
      {"70000 attachments", 16, 70000, 8, true, kVyroResultAborted},
      {"a table beyond the header", 16, 1, 16, true, kVyroResultAborted},
      {"none", 16, 0, 8, true, kVyroResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = std::make_unique<ports::UserMessageEvent>(0);
    std::unique_ptr<ChannelMessage> channel_message = ChannelMessage::Create(8 + c.size, 0);
    ASSERT_TRUE(channel_message);
    char* header = static_cast<char*>(channel_message->WritablePayload()) + 8;
    std::memset(header, 0, c.size);
    // The seven-byte case has no room for the two fields, and writing them would run past the end
    // of the payload.
    if (c.size >= 8) {
      std::memcpy(header, &c.num_dispatchers, 4);
      std::memcpy(header + 4, &c.header_size, 4);
    }
    std::unique_ptr<UserMessageImpl> message = UserMessageImpl::AdoptChannelMessage(
        event.get(), std::move(channel_message), header, c.size);
    ASSERT_EQ(message != nullptr, c.adopted);
    if (!message) continue;
    EXPECT_TRUE(message->IsCommitted());
    EXPECT_EQ(message->user_payload_size(), c.size - c.header_size);
    // The event now owns the message and the local pointer is empty, which is why the message is
    // looked up again through the event.
    event->AttachMessage(std::move(message));
    VyroHandle handles[1] = {};
    UserMessageImpl* impl = UserMessageImpl::From(event.get());
    EXPECT_EQ(impl->ExtractAttachedHandles(true, handles), c.extracted);
    // Too many to extract answers the same again; anything else was used up.
    const VyroResult again = impl->ExtractAttachedHandles(true, handles);
    EXPECT_EQ(again, c.num_dispatchers == 0       ? kVyroResultOk
                     : c.num_dispatchers > 65535 ? kVyroResultAborted
                                                 : kVyroResultNotFound);
  }
}

// With "require all", one refused state fails the extraction, and whatever
// it had made or the message carried is closed: the far ends see closure.
TEST_F(UserMessageImplTest, AFailedExtractionClosesEverythingItMadeOrCarried) {
  VyroHandle p0 = 0, p1 = 0, q0 = 0, q1 = 0, a0 = 0, a1 = 0;
  core()->CreateMessagePipe(nullptr, &p0, &p1);
  core()->CreateMessagePipe(nullptr, &q0, &q1);
  core()->CreateMessagePipe(nullptr, &a0, &a1);
  const VyroHandle carried[2] = {p1, q1};
  ASSERT_EQ(core()->WriteMessage(a0, NewMessage("two", carried, 2), nullptr), kVyroResultOk);
  VyroMessageHandle message = 0;
  ASSERT_EQ(core()->ReadMessage(a1, nullptr, &message), kVyroResultOk);
  // The second state becomes one of an unknown kind.
  char* header = static_cast<char*>(const_cast<void*>(Impl(message)->header_for_testing()));
  // The table starts at offset 8 and its entries are 16 bytes long, so offset 24 is the type of
  // the second entry. The first entry stays valid, giving the extraction one good state and one
  // bad.
  const int32_t unknown = 99;
  std::memcpy(header + 8 + 16, &unknown, sizeof(unknown));

  VyroHandle handles[2] = {7, 7};
  uint32_t num_handles = 2;
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  EXPECT_EQ(core()->GetMessageData(message, nullptr, &buffer, &num_bytes, handles, &num_handles),
            kVyroResultAborted);
  // Checked before the message is destroyed, so the closure can only come from the failed
  // extraction.
  EXPECT_EQ(Satisfied(p0), kVyroSignalPeerClosed);
  EXPECT_EQ(Satisfied(q0), kVyroSignalPeerClosed);
  EXPECT_EQ(core()->DestroyMessage(message), kVyroResultOk);
  for (VyroHandle handle : {p0, q0, a0, a1}) EXPECT_EQ(core()->Close(handle), kVyroResultOk);
}

// The dump hook is a plain function without arguments, so the count has to be a global.
int g_dumps = 0;
void CountDump() { ++g_dumps; }

TEST_F(UserMessageImplTest, AHugePayloadIsReportedOnceUnlessAllowed) {
  const base::DumpWithoutCrashingFunction previous =
      base::SetDumpWithoutCrashingFunctionForTesting(&CountDump);
  // One byte over 256 MiB, 268435457 in all.
  const uint32_t huge = (uint32_t{256} << 20) + 1;
  // The allowed message goes first: had a report already been made, its silence would prove
  // nothing. The second message is reported, and the third shows that the report is not repeated.
  for (uint32_t flags : {kVyroCreateMessageFlagAllowLarge, 0u, 0u}) {
    const VyroCreateMessageOptions options = {sizeof(options), flags};
    VyroMessageHandle message = 0;
    ASSERT_EQ(core()->CreateMessage(&options, &message), kVyroResultOk);
    EXPECT_EQ(core()->AppendMessageData(message, huge, nullptr, 0, nullptr, nullptr, nullptr),
              kVyroResultOk);
    core()->DestroyMessage(message);
  }
  base::SetDumpWithoutCrashingFunctionForTesting(previous);
  EXPECT_EQ(g_dumps, 1);
}

int g_serialized = 0;
// Serializes a lazy message as a host would, by appending to it from within the callback. It
// counts its runs so that the test can tell a repeated serialization.
void SerializeThroughTheApi(VyroMessageHandle message, uint64_t context) {
  ++g_serialized;
  Core* core = GetCore();
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  // The commit fixes the size, not the contents, so the eight bytes are filled in afterwards
  // through the returned buffer.
  core->AppendMessageData(message, sizeof(context), nullptr, 0, &commit, &buffer, nullptr);
  std::memcpy(buffer, &context, sizeof(context));
}

TEST_F(UserMessageImplTest, ALazyMessageIsSerializedOnlyWhenItLeavesTheProcess) {
  // The global outlives a test run, so it is reset for repeated runs in one process.
  g_serialized = 0;
  VyroMessageHandle message = 0;
  core()->CreateMessage(nullptr, &message);
  // With neither a context nor a payload there is nothing to send, so routing is refused.
  EXPECT_FALSE(Impl(message)->NotifyWillBeRoutedExternally());
  core()->SetMessageContext(message, 0x1122, &SerializeThroughTheApi, nullptr, nullptr);
  EXPECT_EQ(Impl(message)->SerializedPayloadSize(), 0u);
  EXPECT_TRUE(Impl(message)->NotifyWillBeRoutedExternally());
  EXPECT_EQ(g_serialized, 1);
  EXPECT_FALSE(Impl(message)->HasContext());
  EXPECT_TRUE(Impl(message)->IsCommitted());
  EXPECT_EQ(Impl(message)->SerializedPayloadSize(), 8u);
  // The context is gone and the message is committed, so a second notice succeeds without running
  // the callback again.
  EXPECT_TRUE(Impl(message)->NotifyWillBeRoutedExternally());
  EXPECT_EQ(g_serialized, 1);

  // Taken for sending, the event sits in its place.
  std::unique_ptr<ChannelMessage> taken = UserMessageImpl::TakeChannelMessage(
      std::unique_ptr<ports::UserMessageEvent>(UserMessageImpl::EventFromHandle(message)));
  ASSERT_TRUE(taken);
  // Parses the taken bytes as if they had come from another node; the name passed here is what
  // source_node() must return.
  std::unique_ptr<ports::PortsEvent> event = GetCore()->GetNodeController()->EventFromChannelMessage(
      ports::NodeName(1, 2), std::move(taken));
  ASSERT_TRUE(event);
  ASSERT_EQ(event->type(), ports::PortsEvent::Type::kUserMessage);
  UserMessageImpl* arrived = UserMessageImpl::From(static_cast<ports::UserMessageEvent*>(event.get()));
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->source_node(), ports::NodeName(1, 2));
  uint64_t context = 0;
  ASSERT_EQ(arrived->user_payload_size(), sizeof(context));
  std::memcpy(&context, arrived->user_payload(), sizeof(context));
  EXPECT_EQ(context, 0x1122u);
}

}  // namespace
}  // namespace vyro::core
