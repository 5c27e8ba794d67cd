/*
 * Tests a node channel from both sides: what its senders put on a pipe and what its reader
 * accepts, refuses or ignores. A recording delegate turns each handler call or process error into
 * a `Call`, stored under a lock and announced through an event, so the test thread can examine
 * work done on the IO thread. Some tests join two channels by a real pipe or write raw frames to
 * the far end; others hand a payload straight to `OnMessageRead` on the IO thread. Delegates must
 * outlive their channels, and a channel's peer name and process are set before messages reach it.
 */
#include "vyro/core/node_channel.h"

#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "gtest/gtest.h"
#include "vyro/core/broker_client.h"
#include "vyro/core/request_context.h"
#include "vyro/core/test/io_thread_for_test.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/public/cpp/platform/platform_channel.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace vyro::core {
namespace {

using ports::NodeName;
using ports::PortName;
using test::Frame;
using test::IOThreadForTest;
using test::IsOpenHandle;
using test::NewEvent;
using test::SelfAsPeer;
using test::SlotValue;

// The text the reader reports for a payload it refuses. A frame that fails before its payload
// reaches the node channel is reported with a different text, so comparing with this one also
// shows which layer refused the input.
constexpr char kMalformed[] = "NodeChannel received a malformed message";

// The names differ from each other in both halves, so swapped fields, or a half read from the
// wrong offset, fail the comparison.
const NodeName kNameA(0x0A, 0x01);
const NodeName kNameB(0x0B, 0x02);
// Given to the channel by the test and never put in a payload, so a `from` equal to it can only
// come from the channel's own record of its peer.
const NodeName kPeer(0x77, 0x78);
const PortName kPort(0x90, 0x91);

// One call the channel made: of its delegate, or of its process error
// handler ("error").
struct Call {
  std::string what;
  NodeName from;
  NodeName first;
  NodeName second;
  PortName port;
  std::string text;
  // The capabilities argument, for the handlers that have one; 0 for the others.
  uint64_t value = 0;
  // A borrowed handle: nothing here closes it, so the tests only ask whether it is null.
  HANDLE from_process = nullptr;
  // Whether the call ran inside a request context of the system source.
  bool in_system_context = false;
  base::Process process;
  // Owned by the record, so they close when the `Call` is destroyed. A test that checks whether a
  // handle value is still open must do so while its calls are alive.
  std::vector<PlatformHandle> handles;
  std::unique_ptr<ChannelMessage> message;
};

// Calls are recorded on the thread that makes them and taken on the test thread; `calls_` is the
// state they share and `lock_` guards it. Process errors go into the same list as delegate calls,
// which lets a test check the order between the two.
class RecordingDelegate : public NodeChannelDelegate {
 public:
  // The event resets itself and starts unset. Several calls may be covered by one wake-up, which
  // is why waiters check the number of recorded calls and don't count signals.
  RecordingDelegate() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~RecordingDelegate() override { ::CloseHandle(event_); }

  // Runs on the IO thread inside each call, after it is recorded.
  std::function<void(const Call&)> on_call;

  // The callback holds a plain pointer to this delegate, so the delegate has to outlive every
  // channel given the callback. An error record carries only text; its `from` stays the default
  // name.
  ProcessErrorCallback ErrorHandler() {
    return base::BindRepeating(
        [](RecordingDelegate* self, const std::string& text) {
          Call call;
          call.what = "error";
          call.text = text;
          self->Record(std::move(call));
        },
        this);
  }

  // Waits until `count` calls are recorded; false after the tests' wait.
  bool WaitForCalls(size_t count) {
    // The condition takes the lock itself, so it must not be held by the caller. It asks for at
    // least `count` calls: a test that wants exactly that many checks the size after taking them.
    return test::WaitFor(event_, [&] {
      base::AutoLock hold(lock_);
      return calls_.size() >= count;
    });
  }
  std::vector<Call> TakeCalls() {
    base::AutoLock hold(lock_);
    // Moving the vector out leaves the list empty, so each take starts a new count and a later
    // `WaitForCalls(1)` can't be satisfied by an old call.
    return std::move(calls_);
  }
  // Drains the list like `TakeCalls`, and drops the handles and messages in the records, closing
  // what they own. Use it only where the names are all that matters.
  std::vector<std::string> TakeCallNames() {
    std::vector<std::string> names;
    for (const Call& call : TakeCalls()) names.push_back(call.what);
    return names;
  }

  void HandleAcceptInvitee(const NodeName& from, const NodeName& inviter,
                           const NodeName& token) override {
    Record(Make("HandleAcceptInvitee", from, inviter, token));
  }
  void HandleAcceptInvitation(const NodeName& from, const NodeName& token,
                              const NodeName& invitee) override {
    Record(Make("HandleAcceptInvitation", from, token, invitee));
  }
  void HandleAddBrokerClient(const NodeName& from, const NodeName& client,
                             base::Process process) override {
    Call call = Make("HandleAddBrokerClient", from, client);
    call.process = std::move(process);
    Record(std::move(call));
  }
  void HandleBrokerClientAdded(const NodeName& from, const NodeName& client,
                               PlatformHandle pipe) override {
    Call call = Make("HandleBrokerClientAdded", from, client);
    call.handles.push_back(std::move(pipe));
    Record(std::move(call));
  }
  void HandleAcceptBrokerClient(const NodeName& from, const NodeName& broker, PlatformHandle pipe,
                                uint64_t capabilities) override {
    Call call = Make("HandleAcceptBrokerClient", from, broker);
    call.handles.push_back(std::move(pipe));
    call.value = capabilities;
    Record(std::move(call));
  }
  void HandleEventMessage(const NodeName& from, std::unique_ptr<ChannelMessage> message) override {
    Call call = Make("HandleEventMessage", from);
    call.message = std::move(message);
    Record(std::move(call));
  }
  void HandleRequestPortMerge(const NodeName& from, const PortName& port,
                              const std::string& name) override {
    Call call = Make("HandleRequestPortMerge", from);
    call.port = port;
    call.text = name;
    Record(std::move(call));
  }
  void HandleRequestIntroduction(const NodeName& from, const NodeName& name) override {
    Record(Make("HandleRequestIntroduction", from, name));
  }
  void HandleIntroduce(const NodeName& from, const NodeName& name, PlatformHandle pipe,
                       uint64_t capabilities) override {
    Call call = Make("HandleIntroduce", from, name);
    call.handles.push_back(std::move(pipe));
    call.value = capabilities;
    Record(std::move(call));
  }
  void HandleBroadcast(const NodeName& from, std::unique_ptr<ChannelMessage> message) override {
    Call call = Make("HandleBroadcast", from);
    call.message = std::move(message);
    Record(std::move(call));
  }
  void HandleRelayEventMessage(const NodeName& from, HANDLE from_process,
                               const NodeName& destination,
                               std::unique_ptr<ChannelMessage> message) override {
    Call call = Make("HandleRelayEventMessage", from, destination);
    call.from_process = from_process;
    call.message = std::move(message);
    Record(std::move(call));
  }
  void HandleEventMessageFromRelay(const NodeName& from, const NodeName& source,
                                   std::unique_ptr<ChannelMessage> message) override {
    Call call = Make("HandleEventMessageFromRelay", from, source);
    call.message = std::move(message);
    Record(std::move(call));
  }
  void HandleAcceptPeer(const NodeName& from, const NodeName& token, const NodeName& peer,
                        const PortName& port) override {
    Call call = Make("HandleAcceptPeer", from, token, peer);
    call.port = port;
    Record(std::move(call));
  }
  // The channel pointer is not kept, because the channel may be gone by the time a test looks at
  // the record.
  void OnChannelError(const NodeName& node, NodeChannel* /*channel*/) override {
    Record(Make("OnChannelError", node));
  }

 private:
  static Call Make(const char* what, const NodeName& from, const NodeName& first = NodeName(),
                   const NodeName& second = NodeName()) {
    Call call;
    call.what = what;
    call.from = from;
    call.first = first;
    call.second = second;
    return call;
  }
  // Each handler and the error callback end here, on the thread the channel called them on. The
  // request context has to be read now, since it belongs to the running call and can't be
  // recovered from the test thread later.
  void Record(Call call) {
    call.in_system_context = RequestContext::Current() != nullptr &&
                             RequestContext::Current()->source() == RequestContextSource::kSystem;
    // The hook runs before the call is added and before `lock_` is taken. It may therefore use the
    // delegate's locking methods without deadlock, and a waiter is not released by this call until
    // the hook has returned.
    if (on_call) on_call(call);
    {
      base::AutoLock hold(lock_);
      calls_.push_back(std::move(call));
    }
    ::SetEvent(event_);
  }

  HANDLE event_;
  base::Lock lock_;
  std::vector<Call> calls_;
};

// Copies the value's raw bytes in the machine's own order, which on Windows is little-endian: 5
// becomes 05 00 00 00. The length is passed explicitly, so zero bytes stay in the string.
std::string U32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string U64(uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }
// A name takes 16 bytes, `v1` then `v2`. With the 8-byte payload header, a message of one name is
// 24 bytes, of two names 40 and of three 56; the length limits in the tests below follow from
// this.
std::string Name(const ports::Name& name) { return U64(name.v1) + U64(name.v2); }
// A node-channel payload: {type, 0} and `rest`.
std::string Payload(uint32_t type, const std::string& rest) { return U32(type) + U32(0) + rest; }

std::string PayloadOf(const ChannelMessage& message) {
  return std::string(static_cast<const char*>(message.PayloadBytes()), message.PayloadLength());
}

// Takes ownership of the raw values. A caller that wants to test later whether they were closed
// keeps its own copy of the numbers, which must not be closed a second time.
std::vector<PlatformHandle> Handles(std::vector<HANDLE> values) {
  std::vector<PlatformHandle> handles;
  for (HANDLE value : values) handles.emplace_back(base::win::ScopedHandle(value));
  return handles;
}

// Members are destroyed in reverse order: the channels go first, then the delegates they point to,
// and the IO thread last. Keep that order when adding a member that a channel or a posted task
// uses.
class NodeChannelTest : public testing::Test {
 protected:
  // A node channel on one end of a fresh pair; the other end is returned in
  // `far_end`.
  base::RefPtr<NodeChannel> MakeChannel(RecordingDelegate* delegate, PlatformHandle* far_end,
                                        bool with_error_handler = true) {
    // The channel is returned unstarted. Tests that call `Read` need no more, since they bypass
    // the pipe; tests that write to `far_end` must call `Start` first.
    PlatformChannel pair;
    *far_end = pair.TakeRemoteEndpoint().TakePlatformHandle();
    base::RefPtr<NodeChannel> channel =
        NodeChannel::Create(delegate, ConnectionParams(pair.TakeLocalEndpoint()),
                            HandlePolicy::kHandlesAllowed, io_.runner(),
                            with_error_handler ? delegate->ErrorHandler() : ProcessErrorCallback());
    channel->SetPeerName(kPeer);
    return channel;
  }

  // Two node channels joined by a pair: `sender_` writes, `receiver_` reads
  // and records. The receiver holds a real handle of this process as its
  // peer's process, so it takes arriving handles out of "the sender".
  void MakeLinkedPair() {
    PlatformChannel pair;
    sender_ = NodeChannel::Create(&sender_delegate_, ConnectionParams(pair.TakeLocalEndpoint()),
                                  HandlePolicy::kHandlesAllowed, io_.runner(), nullptr);
    receiver_ = NodeChannel::Create(&receiver_delegate_,
                                    ConnectionParams(pair.TakeRemoteEndpoint()),
                                    HandlePolicy::kHandlesAllowed, io_.runner(),
                                    receiver_delegate_.ErrorHandler());
    receiver_->SetPeerName(kPeer);
    // Set before `Start`, so that the very first message already finds a peer process. Without
    // one, the reader refuses a relay message.
    receiver_->SetPeerProcess(SelfAsPeer());
    sender_->Start();
    receiver_->Start();
  }

  // Runs the receiver's reader on `payload` with `handles`, on the IO thread.
  void Read(NodeChannel* channel, const std::string& payload, std::vector<PlatformHandle> handles) {
    // The handles can only be moved, so a closure that captured them directly could not be copied.
    // Sharing the vector keeps the closure copyable, and whatever the reader does not take is
    // closed when the last share goes.
    auto moved = std::make_shared<std::vector<PlatformHandle>>(std::move(handles));
    io_.Run([&, moved] {
      // An empty payload is passed as a null pointer with size 0. The closure refers to the
      // caller's `payload` and `channel`, so it has to finish before `Read` returns; the tests
      // also rely on that when they take the calls without waiting.
      channel->OnMessageRead(payload.empty() ? nullptr : payload.data(), payload.size(),
                             std::move(*moved));
    });
  }

  void TearDown() override {
    // Only tests that made the linked pair have these channels, hence the null checks.
    if (sender_) sender_->ShutDown();
    if (receiver_) receiver_->ShutDown();
    sender_ = nullptr;
    receiver_ = nullptr;
    // Lets the IO thread finish what the shutdown left queued while the delegates still exist.
    io_.Flush();
  }

  IOThreadForTest io_;
  RecordingDelegate sender_delegate_;
  RecordingDelegate receiver_delegate_;
  base::RefPtr<NodeChannel> sender_;
  base::RefPtr<NodeChannel> receiver_;
};

// Every sender's message crosses a real pipe and reaches the receiver's
// delegate with the fields it was sent with.
TEST_F(NodeChannelTest, EveryMessageRoundTrips) {
  MakeLinkedPair();
  struct Case {
    const char* name;
    std::function<void(NodeChannel*)> send;
    std::function<void(Call&)> check;
    const char* call;
  };
  const Case cases[] = {
      {"accept invitee", [](NodeChannel* c) { c->SendAcceptInvitee(kNameA, kNameB); },
       [](Call& call) {
         EXPECT_EQ(call.first, kNameA);
         EXPECT_EQ(call.second, kNameB);
       },
       "HandleAcceptInvitee"},
      {"accept invitation", [](NodeChannel* c) { c->SendAcceptInvitation(kNameA, kNameB); },
       [](Call& call) {
         EXPECT_EQ(call.first, kNameA);
         EXPECT_EQ(call.second, kNameB);
       },
       "HandleAcceptInvitation"},
      {"add broker client with a process",
       [](NodeChannel* c) { c->SendAddBrokerClient(kNameA, SelfAsPeer()); },
       [](Call& call) {
         EXPECT_EQ(call.first, kNameA);
         ASSERT_TRUE(call.process.IsValid());
         // The process arrives under a handle value that need not match the one sent, so the
         // process ids are compared instead.
         EXPECT_EQ(::GetProcessId(call.process.Handle()), ::GetCurrentProcessId());
       },
       "HandleAddBrokerClient"},
      {"add broker client without a process",
       [](NodeChannel* c) { c->SendAddBrokerClient(kNameA, base::Process()); },
       [](Call& call) { EXPECT_FALSE(call.process.IsValid()); }, "HandleAddBrokerClient"},
      {"broker client added",
       [](NodeChannel* c) { c->SendBrokerClientAdded(kNameB, PlatformHandle(NewEvent())); },
       [](Call& call) {
         EXPECT_EQ(call.first, kNameB);
         EXPECT_TRUE(call.handles[0].is_valid());
       },
       "HandleBrokerClientAdded"},
      {"accept broker client with a pipe",
       [](NodeChannel* c) { c->SendAcceptBrokerClient(kNameA, PlatformHandle(NewEvent()), 6); },
       [](Call& call) {
         EXPECT_EQ(call.first, kNameA);
         EXPECT_TRUE(call.handles[0].is_valid());
         EXPECT_EQ(call.value, 6u);
       },
       "HandleAcceptBrokerClient"},
      {"accept broker client without a pipe",
       [](NodeChannel* c) { c->SendAcceptBrokerClient(kNameA, PlatformHandle(), 0); },
       [](Call& call) { EXPECT_FALSE(call.handles[0].is_valid()); }, "HandleAcceptBrokerClient"},
      {"event message",
       [](NodeChannel* c) {
         void* data = nullptr;
         // The arguments are the capacity to reserve, the number of data bytes, where to store the
         // data pointer, and the most handles the message may carry. Here the payload is 8 + 5 =
         // 13 bytes long with room for at least 64.
         std::unique_ptr<ChannelMessage> message = NodeChannel::NewEventMessage(64, 5, &data, 1);
         std::memcpy(data, "event", 5);
         std::vector<PlatformHandle> handles;
         handles.emplace_back(NewEvent());
         message->AttachHandles(std::move(handles));
         c->SendEventMessage(std::move(message));
       },
       [](Call& call) {
         const void* data = nullptr;
         uint64_t size = 0;
         // Gives back only what follows the 8-byte header. The check must stop this function on
         // failure, as `data` would still be null when the string is built from it.
         ASSERT_TRUE(NodeChannel::EventDataOf(*call.message, &data, &size));
         EXPECT_EQ(std::string(static_cast<const char*>(data), size), "event");
         std::vector<PlatformHandleInTransit> handles = call.message->DetachHandles();
         ASSERT_EQ(handles.size(), 1u);
         EXPECT_TRUE(handles[0].handle().is_valid());
       },
       "HandleEventMessage"},
      {"request port merge", [](NodeChannel* c) { c->SendRequestPortMerge(kPort, "pipe one"); },
       [](Call& call) {
         EXPECT_EQ(call.port, kPort);
         EXPECT_EQ(call.text, "pipe one");
       },
       "HandleRequestPortMerge"},
      {"request introduction", [](NodeChannel* c) { c->SendRequestIntroduction(kNameB); },
       [](Call& call) { EXPECT_EQ(call.first, kNameB); }, "HandleRequestIntroduction"},
      {"introduce", [](NodeChannel* c) { c->SendIntroduce(kNameA, PlatformHandle(NewEvent()), 9); },
       [](Call& call) {
         EXPECT_EQ(call.first, kNameA);
         EXPECT_TRUE(call.handles[0].is_valid());
         EXPECT_EQ(call.value, 9u);
       },
       "HandleIntroduce"},
      {"introduce without a pipe",
       [](NodeChannel* c) { c->SendIntroduce(kNameA, PlatformHandle(), 0); },
       [](Call& call) { EXPECT_FALSE(call.handles[0].is_valid()); }, "HandleIntroduce"},
      {"relay event message",
       [](NodeChannel* c) {
         void* data = nullptr;
         // Capacity 0 with 3 data bytes still yields a usable message: its payload is 8 + 3 = 11
         // bytes.
         std::unique_ptr<ChannelMessage> message = NodeChannel::NewEventMessage(0, 3, &data, 1);
         std::memcpy(data, "abc", 3);
         std::vector<PlatformHandle> handles;
         handles.emplace_back(NewEvent());
         message->AttachHandles(std::move(handles));
         c->SendRelayEventMessage(kNameB, std::move(message));
       },
       [](Call& call) {
         EXPECT_EQ(call.first, kNameB);
         EXPECT_NE(call.from_process, nullptr);
         // The delegate gets the embedded message whole, with its own type 5 header, while the
         // relay's header and destination name have been taken off.
         EXPECT_EQ(PayloadOf(*call.message), Payload(5, "abc"));
         // The embedded handle was taken out of the sender's process.
         std::vector<PlatformHandleInTransit> handles = call.message->DetachHandles();
         ASSERT_EQ(handles.size(), 1u);
         EXPECT_TRUE(handles[0].handle().is_valid());
       },
       "HandleRelayEventMessage"},
      {"broadcast event",
       [](NodeChannel* c) {
         void* data = nullptr;
         // No handle is allowed for, because the reader refuses a broadcast whose embedded message
         // names one.
         std::unique_ptr<ChannelMessage> message = NodeChannel::NewEventMessage(0, 4, &data, 0);
         std::memcpy(data, "all!", 4);
         c->SendBroadcastEvent(std::move(message));
       },
       [](Call& call) { EXPECT_EQ(PayloadOf(*call.message), Payload(5, "all!")); },
       "HandleBroadcast"},
      {"event message from relay",
       [](NodeChannel* c) {
         void* data = nullptr;
         std::unique_ptr<ChannelMessage> message = NodeChannel::NewEventMessage(0, 3, &data, 1);
         std::memcpy(data, "xyz", 3);
         std::vector<PlatformHandle> handles;
         handles.emplace_back(NewEvent());
         message->AttachHandles(std::move(handles));
         c->SendEventMessageFromRelay(kNameA, std::move(message));
       },
       [](Call& call) {
         EXPECT_EQ(call.first, kNameA);
         // The relay header and source name are gone, and what remains is again a complete event
         // message that starts with type 5.
         EXPECT_EQ(PayloadOf(*call.message), Payload(5, "xyz"));
         std::vector<PlatformHandleInTransit> handles = call.message->DetachHandles();
         ASSERT_EQ(handles.size(), 1u);
         EXPECT_TRUE(handles[0].handle().is_valid());
       },
       "HandleEventMessageFromRelay"},
      {"accept peer", [](NodeChannel* c) { c->SendAcceptPeer(kNameA, kNameB, kPort); },
       [](Call& call) {
         // The sender takes its own name first and the token second, but the message and the
         // handler have the token first, so the expected order is the reverse of the call's.
         EXPECT_EQ(call.first, kNameB);  // the token
         EXPECT_EQ(call.second, kNameA);  // the sender's name
         EXPECT_EQ(call.port, kPort);
       },
       "HandleAcceptPeer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(sender_.get());
    ASSERT_TRUE(receiver_delegate_.WaitForCalls(1));
    // Taking the calls empties the list for the next case, and the local vector keeps the received
    // handles open while `check` looks at them.
    std::vector<Call> calls = receiver_delegate_.TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, c.call);
    EXPECT_EQ(calls[0].from, kPeer);
    EXPECT_TRUE(calls[0].in_system_context);
    c.check(calls[0]);
  }
  // The 6 and 9 sent above describe a broker and an introduced node. They went to the delegate and
  // must not be counted as capabilities of the sender itself.
  EXPECT_EQ(receiver_->PeerCapabilities(), 0u);

  // The fourteenth: the pipe it carries becomes a broker pipe served by a
  // host on the receiving side, which answers buffer requests.
  receiver_->AllowBrokerHostBinding();
  PlatformChannel broker_pipe;
  // The mark was set before this send, so it is in place when the message arrives; on an unmarked
  // channel the same message is refused as malformed.
  sender_->SendBindBrokerHost(broker_pipe.TakeLocalEndpoint().TakePlatformHandle());
  // The buffer request blocks this thread until the host answers. The watchdog is created first so
  // that it covers the whole exchange.
  test::BlockingCallWatchdog watchdog;
  BrokerClient client(broker_pipe.TakeRemoteEndpoint().TakePlatformHandle(), false);
  EXPECT_TRUE(client.RequestBuffer(4096).IsValid());
  // The channel binds the host by itself: no delegate method is called for this message.
  EXPECT_TRUE(receiver_delegate_.TakeCalls().empty());
}

// The reader's checks, one message each: what the delegate sees, and
// whether the handles that came with it are still open afterwards.
TEST_F(NodeChannelTest, TheReaderChecksEveryType) {
  const std::string event_frame = Frame({.payload = Payload(5, "ev")});
  // The embedded frame claims a handle although none comes with the outer message. It shows that
  // the reader looks inside a broadcast and doesn't just count the handles that arrived.
  const std::string frame_with_handle =
      Frame({.num_handles = 1, .slots = {0, 0}, .payload = Payload(5, "ev")});
  struct Case {
    const char* name;
    std::string payload;
    int num_handles;  // fresh events, or -1: one empty handle
    std::vector<std::string> calls;
    // False also covers messages that are ignored: a type the reader doesn't know makes no call
    // and no error, but the handles that came with it must still be closed.
    bool handles_taken = false;
    bool with_peer_process = true;
  };
  // The process error comes first and the channel error second. The order matters to an owner that
  // drops the channel in the first of them.
  const std::vector<std::string> kMalformedCalls = {"error", "OnChannelError"};
  // 40 bytes, or 48 with the header. The last 8 are the optional capabilities, so a payload that
  // stops at 40 is accepted and one of 39 is refused.
  const std::string name_and_caps = Name(kNameA) + Name(kNameB) + U64(0);
  // Lengths are tried at and just below their minimum: 24 and 23 bytes for one name, 56 and 55 for
  // the three of accept-peer. A port merge needs at least one byte of name text, so 24 is refused
  // and 25 passes. A payload of exactly 8 bytes is treated apart: the channel fails without a
  // process error.
  const Case cases[] = {
      {"accept invitee", Payload(0, name_and_caps), 0, {"HandleAcceptInvitee"}},
      {"accept invitee of 40 bytes", Payload(0, Name(kNameA) + Name(kNameB)), 0,
       {"HandleAcceptInvitee"}},
      {"accept invitee of 39 bytes", Payload(0, Name(kNameA) + Name(kNameB)).substr(0, 39), 0,
       kMalformedCalls},
      {"accept invitee with a handle", Payload(0, name_and_caps), 1, kMalformedCalls},
      {"accept invitation with a handle", Payload(1, name_and_caps), 1, kMalformedCalls},
      {"add broker client", Payload(2, Name(kNameA)), 1, {"HandleAddBrokerClient"}, true},
      {"add broker client without a handle", Payload(2, Name(kNameA)), 0, kMalformedCalls},
      {"add broker client with two handles", Payload(2, Name(kNameA)), 2, kMalformedCalls},
      {"add broker client of 23 bytes", Payload(2, Name(kNameA)).substr(0, 23), 1,
       kMalformedCalls},
      {"broker client added", Payload(3, Name(kNameA)), 1, {"HandleBrokerClientAdded"}, true},
      {"broker client added without a handle", Payload(3, Name(kNameA)), 0, kMalformedCalls},
      {"accept broker client of 24 bytes", Payload(4, Name(kNameA)), 0,
       {"HandleAcceptBrokerClient"}},
      {"accept broker client with two handles", Payload(4, Name(kNameA) + U64(0) + U64(0)), 2,
       kMalformedCalls},
      {"event message", Payload(5, "e"), 2, {"HandleEventMessage"}, true},
      {"request port merge", Payload(6, Name(kPort) + "n"), 0, {"HandleRequestPortMerge"}},
      {"request port merge without a name", Payload(6, Name(kPort)), 0, kMalformedCalls},
      {"request port merge with a handle", Payload(6, Name(kPort) + "n"), 1, kMalformedCalls},
      {"request introduction of 24 bytes", Payload(7, Name(kNameA)), 0,
       {"HandleRequestIntroduction"}},
      {"request introduction with a handle", Payload(7, Name(kNameA) + U64(0)), 1,
       kMalformedCalls},
      {"introduce of 24 bytes", Payload(8, Name(kNameA)), 0, {"HandleIntroduce"}},
      {"introduce with two handles", Payload(8, Name(kNameA) + U64(0)), 2, kMalformedCalls},
      {"relay", Payload(9, Name(kNameB) + event_frame), 0, {"HandleRelayEventMessage"}},
      {"relay from a peer whose process we lack", Payload(9, Name(kNameB) + event_frame), 0,
       kMalformedCalls, false, false},
      {"relay without a message", Payload(9, Name(kNameB)), 0, kMalformedCalls},
      {"relay of a broken message", Payload(9, Name(kNameB) + event_frame.substr(1)), 0,
       kMalformedCalls},
      {"relay with a handle of its own", Payload(9, Name(kNameB) + event_frame), 1,
       kMalformedCalls},
      {"broadcast", Payload(10, event_frame), 0, {"HandleBroadcast"}},
      {"broadcast embedding a handle", Payload(10, frame_with_handle), 0, kMalformedCalls},
      {"broadcast with a handle of its own", Payload(10, event_frame), 1, kMalformedCalls},
      {"event from relay", Payload(11, Name(kNameA) + Payload(5, "x")), 1,
       {"HandleEventMessageFromRelay"}, true},
      {"event from relay of 24 bytes", Payload(11, Name(kNameA)), 0,
       {"HandleEventMessageFromRelay"}},
      {"event from relay of 23 bytes", Payload(11, Name(kNameA)).substr(0, 23), 0,
       kMalformedCalls},
      {"accept peer", Payload(12, Name(kNameB) + Name(kNameA) + Name(kPort)), 0,
       {"HandleAcceptPeer"}},
      {"accept peer of 55 bytes", Payload(12, Name(kNameB) + Name(kNameA) + Name(kPort)).substr(0, 55),
       0, kMalformedCalls},
      {"accept peer with a handle", Payload(12, Name(kNameB) + Name(kNameA) + Name(kPort)), 1,
       kMalformedCalls},
      {"bind broker host on an unmarked channel", Payload(13, U64(0)), 1, kMalformedCalls},
      {"bind broker host without a handle", Payload(13, U64(0)), 0, kMalformedCalls},
      {"bind broker host with an empty handle", Payload(13, U64(0)), -1, kMalformedCalls},
      {"a later version's type", Payload(14, U64(0)), 2, {}},
      {"a payload of 8 bytes", Payload(0, ""), 1, {"OnChannelError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own delegate and channel, so a refusal can't affect the next case. The
    // delegate is declared first and so is destroyed after the channel that points to it.
    RecordingDelegate delegate;
    PlatformHandle far_end;
    base::RefPtr<NodeChannel> channel = MakeChannel(&delegate, &far_end);
    if (c.with_peer_process) channel->SetPeerProcess(SelfAsPeer());
    std::vector<HANDLE> values;
    // `Take` gives up ownership, leaving plain numbers in `values`; the wrappers made from them
    // below are the only owners.
    for (int i = 0; i < c.num_handles; ++i) values.push_back(NewEvent().Take());
    std::vector<PlatformHandle> handles = Handles(values);
    // The empty handle is not entered in `values`, so the check for open handles has nothing to
    // look at in this case.
    if (c.num_handles < 0) handles.emplace_back();
    Read(channel.get(), c.payload, std::move(handles));

    std::vector<Call> calls = delegate.TakeCalls();
    std::vector<std::string> names;
    for (Call& call : calls) names.push_back(call.what);
    EXPECT_EQ(names, c.calls);
    if (!calls.empty() && calls[0].what == "error") {
      EXPECT_EQ(calls[0].text, kMalformed);
    }
    for (Call& call : calls) {
      EXPECT_TRUE(call.in_system_context);
      // The process error handler is given text only, so there is no sender's name to compare.
      if (call.what != "error") {
        EXPECT_EQ(call.from, kPeer);
      }
    }
    // Has to run while `calls` is alive, since the records own the accepted handles. A refused
    // handle is expected to be closed already, by the reader or when `Read` let go of it.
    for (HANDLE value : values) EXPECT_EQ(IsOpenHandle(value), c.handles_taken);
    channel->ShutDown();
  }
}

TEST_F(NodeChannelTest, CapabilitiesAreAddedFromWhatThePeerAnnounces) {
  RecordingDelegate delegate;
  PlatformHandle far_end;
  base::RefPtr<NodeChannel> channel = MakeChannel(&delegate, &far_end);
  Read(channel.get(), Payload(0, Name(kNameA) + Name(kNameB) + U64(4)), {});
  EXPECT_EQ(channel->PeerCapabilities(), 4u);
  // Without the field nothing changes.
  Read(channel.get(), Payload(1, Name(kNameA) + Name(kNameB)), {});
  EXPECT_EQ(channel->PeerCapabilities(), 4u);
  // The first number is the sender's own and is added: 4 and 1 give 5. The second, 0x30, describes
  // the broker and leaves the total alone.
  Read(channel.get(), Payload(4, Name(kNameA) + U64(1) + U64(0x30)), {});
  EXPECT_EQ(channel->PeerCapabilities(), 5u);
  std::vector<Call> calls = delegate.TakeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].value, 0x30u);  // the broker's, passed on
  EXPECT_TRUE(channel->PeerHasCapability(4));
  // All the bits asked for must be present: 5 contains 4 but not 2, so asking for 6 fails although
  // one of its bits is set.
  EXPECT_FALSE(channel->PeerHasCapability(6));
  EXPECT_EQ(channel->OwnCapabilities(), 0u);
  channel->ShutDown();
}

// A malformed message or malformed channel data from the peer's process
// reaches the process error handler, then the delegate's channel error.
TEST_F(NodeChannelTest, MalformedInputOverAPipeIsReportedThenTheChannelFails) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // The first frame is well formed and fails the node channel's length check, 39 bytes against 40.
  // The second fails in the channel's own framing before any payload is delivered. Its length is
  // given as 8 because the literal contains zero bytes, which would otherwise end the string after
  // one byte.
  const Case cases[] = {
      {"a short accept-invitee",
       Frame({.payload = Payload(0, Name(kNameA) + Name(kNameB)).substr(0, 39)}), kMalformed},
      {"a frame of 4 bytes", std::string("\x04\0\0\0\0\0\0\0", 8),
       "Channel received a malformed message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate delegate;
    PlatformHandle far_end;
    base::RefPtr<NodeChannel> channel = MakeChannel(&delegate, &far_end);
    channel->Start();
    ASSERT_TRUE(vyro::test::WriteToPipe(far_end.GetHandle(), c.bytes));
    ASSERT_TRUE(delegate.WaitForCalls(2));
    std::vector<Call> calls = delegate.TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "error");
    EXPECT_EQ(calls[0].text, c.text);
    EXPECT_EQ(calls[1].what, "OnChannelError");
    EXPECT_EQ(calls[1].from, kPeer);
    channel->ShutDown();
  }
}

// The node controller drops a peer from inside the dispatch of its message
// (a refused registration, a channel error): the channel lives to the end
// of that dispatch, and what follows in the same read is not delivered.
TEST_F(NodeChannelTest, AHandlerThatDropsThePeerRunsToItsEnd) {
  for (bool malformed : {false, true}) {
    SCOPED_TRACE(malformed ? "dropped by the error handler" : "dropped by the handler");
    RecordingDelegate delegate;
    PlatformHandle far_end;
    base::RefPtr<NodeChannel> channel = MakeChannel(&delegate, &far_end);
    bool ran_to_end = false;
    // Installed before the channel starts, so no call can miss it. It runs on the IO thread and
    // resets the test's own `channel` variable, which the test thread must not touch from then on.
    delegate.on_call = [&](const Call& call) {
      if (call.what == "error" || call.what == "HandleAcceptInvitee") {
        channel = nullptr;  // the last reference but the dispatch's own
        ran_to_end = true;
      }
    };
    // Done on the IO thread and finished before a byte is written, so the test thread is no longer
    // using `channel` when the hook clears it.
    io_.Run([&] { channel->Start(); });
    // The malformed payload has 8 + 20 = 28 bytes, under the 40 that this type needs.
    const std::string first =
        malformed ? Frame({.payload = Payload(0, std::string(20, 'x'))})
                  : Frame({.payload = Payload(0, Name(kNameA) + Name(kNameB) + U64(0))});
    // Valid by itself: if it were delivered, a HandleRequestIntroduction call would appear in the
    // list. Both frames go out in one write so that they can arrive in one read.
    const std::string second = Frame({.payload = Payload(7, Name(kNameA) + U64(0))});
    ASSERT_TRUE(vyro::test::WriteToPipe(far_end.GetHandle(), first + second));
    // The channel is gone once its pipe closes.
    DWORD error = 0;
    EXPECT_EQ(vyro::test::ReadFromPipe(far_end.GetHandle(), 1, &error), "");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    // The closed pipe can be noticed while the IO thread is still leaving the dispatch. After the
    // flush the flag and the recorded calls are final.
    io_.Flush();
    EXPECT_TRUE(ran_to_end);
    std::vector<Call> calls = delegate.TakeCalls();
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.what);
    // The channel error is still expected after the error handler dropped the channel, and it must
    // still carry the peer's name, so the dispatch has to keep the channel alive until then.
    const std::vector<std::string> expected =
        malformed ? std::vector<std::string>{"error", "OnChannelError"}
                  : std::vector<std::string>{"HandleAcceptInvitee"};
    EXPECT_EQ(names, expected);
    if (malformed) {
      EXPECT_EQ(calls[1].from, kPeer);
    }
  }
}

TEST_F(NodeChannelTest, ABrokerHostIsBoundOnceOnAMarkedChannelWithAPipe) {
  RecordingDelegate delegate;
  PlatformHandle far_end;
  base::RefPtr<NodeChannel> channel = MakeChannel(&delegate, &far_end);
  channel->SetPeerProcess(SelfAsPeer());
  channel->AllowBrokerHostBinding();

  PlatformChannel broker_pipe;
  std::vector<PlatformHandle> handles;
  handles.push_back(broker_pipe.TakeLocalEndpoint().TakePlatformHandle());
  Read(channel.get(), Payload(13, U64(0)), std::move(handles));
  EXPECT_TRUE(delegate.TakeCalls().empty());
  // A host serves the pipe: a buffer request is answered with a region.
  {
    test::BlockingCallWatchdog watchdog;
    BrokerClient client(broker_pipe.TakeRemoteEndpoint().TakePlatformHandle(), false);
    EXPECT_TRUE(client.RequestBuffer(4096).IsValid());
  }

  // The mark is spent.
  PlatformChannel second_pipe;
  // A vector that was moved from has no promised content, so it is cleared before being filled
  // again.
  handles.clear();
  handles.push_back(second_pipe.TakeLocalEndpoint().TakePlatformHandle());
  Read(channel.get(), Payload(13, U64(0)), std::move(handles));
  // One call to `AllowBrokerHostBinding` permits one binding. The second request is refused like
  // any malformed message, even though it has a proper pipe.
  EXPECT_EQ(delegate.TakeCallNames(), (std::vector<std::string>{"error", "OnChannelError"}));

  // A handle that is no pipe makes a host whose channel fails at once; the
  // host ends itself and the process goes on.
  channel->AllowBrokerHostBinding();
  handles.clear();
  handles.emplace_back(NewEvent());
  Read(channel.get(), Payload(13, U64(0)), std::move(handles));
  // The flush succeeds only if the IO thread is still running after the host's failure. That
  // failure is the host's own and must not show up as an error of this channel.
  EXPECT_TRUE(io_.Flush());
  EXPECT_TRUE(delegate.TakeCalls().empty());
  channel->ShutDown();
}

TEST_F(NodeChannelTest, AfterShutDownEverySenderIsANoOp) {
  RecordingDelegate delegate;
  PlatformHandle far_end;
  base::RefPtr<NodeChannel> channel = MakeChannel(&delegate, &far_end);
  channel->Start();
  channel->ShutDown();
  // The handle sent is the write end of a pipe: that it was closed shows at
  // the read end, whatever another thread does with the freed value.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  base::win::ScopedHandle reader(read_end);
  channel->SendAcceptInvitee(kNameA, kNameB);
  channel->SendAcceptInvitation(kNameA, kNameB);
  channel->SendAddBrokerClient(kNameA, base::Process());
  // The channel takes ownership even when it can't send, so it has to close the handle instead of
  // leaking it.
  channel->SendBrokerClientAdded(kNameA, PlatformHandle(base::win::ScopedHandle(write_end)));
  DWORD available = 0;
  // Peeking at an open, empty pipe succeeds with 0 bytes available. It fails with a broken pipe
  // only when the last write handle is closed, and the error code must be read before another call
  // replaces it.
  EXPECT_FALSE(::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  channel->SendAcceptBrokerClient(kNameA, PlatformHandle(), 0);
  // The event bytes are never filled in: after the shutdown nothing reads them.
  void* data = nullptr;
  channel->SendEventMessage(NodeChannel::NewEventMessage(0, 1, &data, 0));
  channel->SendRequestPortMerge(kPort, "x");
  channel->SendRequestIntroduction(kNameA);
  channel->SendIntroduce(kNameA, PlatformHandle(), 0);
  channel->SendRelayEventMessage(kNameA, NodeChannel::NewEventMessage(0, 1, &data, 0));
  channel->SendBroadcastEvent(NodeChannel::NewEventMessage(0, 1, &data, 0));
  channel->SendEventMessageFromRelay(kNameA, NodeChannel::NewEventMessage(0, 1, &data, 0));
  channel->SendAcceptPeer(kNameA, kNameB, kPort);
  channel->SendBindBrokerHost(PlatformHandle(NewEvent()));
  // Nothing was written before the pipe closed.
  DWORD error = 0;
  EXPECT_EQ(vyro::test::ReadFromPipe(far_end.GetHandle(), 1, &error), "");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  // A shutdown asked for by the channel's own side is not reported as a channel error.
  EXPECT_TRUE(delegate.TakeCalls().empty());
}

TEST_F(NodeChannelTest, APipeKeptOpenOutlivesTheShutDown) {
  RecordingDelegate delegate;
  PlatformHandle far_end;
  base::RefPtr<NodeChannel> channel = MakeChannel(&delegate, &far_end);
  // Must come before `ShutDown`, which otherwise closes the pipe.
  channel->KeepPipeOpenAtShutDown();
  channel->Start();
  channel->ShutDown();
  channel = nullptr;
  // Waits for the work that the shutdown left on the IO thread; looking at the pipe sooner could
  // miss a late close.
  ASSERT_TRUE(io_.Flush());
  // The pipe was forgotten, not closed: it belongs to whoever gave it.
  EXPECT_FALSE(test::OtherEndClosed(far_end.GetHandle()));
}

TEST_F(NodeChannelTest, EventMessagesAndTheirData) {
  void* data = nullptr;
  std::unique_ptr<ChannelMessage> message = NodeChannel::NewEventMessage(100, 10, &data, 2);
  ASSERT_NE(message, nullptr);
  // The 8-byte header counts as payload: 8 + 10 = 18. The capacity asked for is a minimum for the
  // whole payload and doesn't change the length.
  EXPECT_EQ(message->PayloadLength(), 18u);
  EXPECT_GE(message->PayloadCapacity(), 100u);
  EXPECT_EQ(message->max_handles(), 2u);
  EXPECT_EQ(static_cast<char*>(data), static_cast<char*>(message->WritablePayload()) + 8);
  EXPECT_EQ(PayloadOf(*message).substr(0, 8), Payload(5, ""));
  const void* event = nullptr;
  uint64_t size = 0;
  ASSERT_TRUE(NodeChannel::EventDataOf(*message, &event, &size));
  EXPECT_EQ(event, data);
  EXPECT_EQ(size, 10u);
  // One byte less than the header, so there is no event data to point to and the call has to
  // return false.
  std::unique_ptr<ChannelMessage> short_message = ChannelMessage::Create(7, 0);
  EXPECT_FALSE(NodeChannel::EventDataOf(*short_message, &event, &size));
}

TEST_F(NodeChannelTest, PeerProcessAndBadUserMessages) {
  RecordingDelegate delegate;
  PlatformHandle far_end;
  base::RefPtr<NodeChannel> channel = MakeChannel(&delegate, &far_end);
  EXPECT_FALSE(channel->HasPeerProcess());
  // Without a peer process the duplicate is an invalid process, so a caller must test the result
  // before using it.
  EXPECT_FALSE(channel->DuplicatePeerProcess().IsValid());
  channel->SetPeerProcess(SelfAsPeer());
  EXPECT_TRUE(channel->HasPeerProcess());
  EXPECT_EQ(::GetProcessId(channel->DuplicatePeerProcess().Handle()), ::GetCurrentProcessId());

  EXPECT_TRUE(channel->HasProcessErrorHandler());
  // Goes to the process error handler with a fixed prefix before the text. Unlike malformed input,
  // it does not fail the channel, so exactly one call is recorded and no channel error follows.
  channel->ReportBadUserMessage("no such port");
  std::vector<Call> calls = delegate.TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "Received bad user message: no such port");
  channel->ShutDown();
}

}  // namespace
}  // namespace vyro::core
