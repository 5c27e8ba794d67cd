/*
 * Feeds hand-built bytes straight into a channel's read path and checks what reaches the delegate,
 * with no pipe carrying them. Frame and LegacyFrame build the bytes, MemoryChannel::Feed passes
 * them in as one read and returns false when they are refused, and RecordingDelegate keeps the
 * messages and errors it is told of. A process set with SetPeerProcess before the first Feed has
 * the handle values taken out of it; without one they are adopted as this process's own. The peer
 * here is the test process itself, so both sides of a transfer can be inspected.
 */
#include "vyro/core/channel.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/task/test/pipe_pair.h"
#include "gtest/gtest.h"
#include "vyro/core/test/memory_channel.h"
#include "vyro/core/test/wire_test_util.h"

namespace vyro::core {
namespace {

using test::Frame;
using test::IsOpenHandle;
using test::LegacyFrame;
using test::MemoryChannel;
using test::NewEvent;
using test::OtherEndClosed;
using test::NormalFrame;
using test::SelfAsPeer;
using test::SlotValue;

// A copy of one delivery, which stays readable after the channel reuses or moves its read buffer.
struct ReadMessage {
  std::string payload;
  bool payload_null = false;
  // Kept as a number for the alignment checks and not to be dereferenced: the bytes it pointed at
  // may be gone.
  uintptr_t payload_address = 0;
  std::vector<PlatformHandle> handles;
};

class RecordingDelegate : public ChannelDelegate {
 public:
  void OnMessageRead(const void* payload, uint64_t payload_size,
                     std::vector<PlatformHandle> handles) override {
    ReadMessage message;
    message.payload_null = payload == nullptr;
    message.payload_address = reinterpret_cast<uintptr_t>(payload);
    // An empty message arrives with a null payload, so the copy is skipped and payload_null
    // records the difference from an empty non-null one.
    if (payload) message.payload.assign(static_cast<const char*>(payload), payload_size);
    message.handles = std::move(handles);
    messages.push_back(std::move(message));
  }
  void OnChannelFailed(ChannelError error) override { errors.push_back(error); }

  std::vector<ReadMessage> messages;
  std::vector<ChannelError> errors;
};

// Channels from MakeChannel share delegate_, so messages from two channels in one test add up in
// the same list. The channel is handed a plain pointer; as a local of the test body it goes before
// the fixture's delegate does.
class ChannelTest : public testing::Test {
 protected:
  base::RefPtr<MemoryChannel> MakeChannel(HandlePolicy policy = HandlePolicy::kHandlesAllowed) {
    return base::MakeRefCounted<MemoryChannel>(&delegate_, policy);
  }
  RecordingDelegate delegate_;
};

TEST_F(ChannelTest, DispatchesEachFrameOrRefusesItWithItsReport) {
  base::Process peer = SelfAsPeer();
  // A plain header is 16 bytes and a slot 4, so one slot gives the 20-byte header and two slots
  // give a table of 8 bytes, too short for 3 handles (12). The size bound is 536870912, hence the
  // refused 536870913. The header of 32 is refused because that frame has 16 + 4 = 20 bytes in
  // all.
  const struct {
    const char* what;
    std::string bytes;
    HandlePolicy policy;
    bool with_peer;
    bool accepted;
    const char* payload;  // of the dispatched message
    size_t handles;
    const char* log_line;  // the ERROR text, if any
  } kCases[] = {
      {"a normal message", Frame({.payload = "hello"}), HandlePolicy::kHandlesAllowed, false, true,
       "hello", 0, nullptr},
      {"an empty legacy message", LegacyFrame(""), HandlePolicy::kHandlesAllowed, false, true, "",
       0, nullptr},
      {"a header of 20 bytes", Frame({.slots = {0x11111111}, .payload = "abcd"}),
       HandlePolicy::kHandlesAllowed, false, true, "abcd", 0, nullptr},
      {"a handle slot of 0 from the peer",
       Frame({.num_handles = 1, .slots = {0, 0}, .payload = "h"}), HandlePolicy::kHandlesAllowed,
       true, true, "h", 1, nullptr},
      {"num_bytes 4", Frame({.num_bytes = 4}), HandlePolicy::kHandlesAllowed, false, false, nullptr,
       0, "Invalid message size: 4"},
      {"num_bytes above the bound", Frame({.num_bytes = int64_t{kMaxChannelMessageSize} + 1}),
       HandlePolicy::kHandlesAllowed, false, false, nullptr, 0,
       "Invalid message size: 536870913"},
      {"a header below 16", Frame({.payload = "abcdefgh", .num_header_bytes = 8}),
       HandlePolicy::kHandlesAllowed, false, false, nullptr, 0, "Invalid message header size: 8"},
      {"a header beyond num_bytes", Frame({.payload = "abcd", .num_header_bytes = 32}),
       HandlePolicy::kHandlesAllowed, false, false, nullptr, 0, "Invalid message header size: 32"},
      {"message type 2", Frame({.message_type = 2, .payload = "ctl"}),
       HandlePolicy::kHandlesAllowed, false, false, nullptr, 0, nullptr},
      {"a legacy message with a handle", LegacyFrame("abcd", 1), HandlePolicy::kHandlesAllowed,
       false, false, nullptr, 0, nullptr},
      {"a handle where handles are refused", Frame({.num_handles = 1, .slots = {0, 0}}),
       HandlePolicy::kHandlesRefused, false, false, nullptr, 0, nullptr},
      {"a table shorter than its handles", Frame({.num_handles = 3, .slots = {0, 0}}),
       HandlePolicy::kHandlesAllowed, false, false, nullptr, 0, nullptr},
      {"a pseudo-handle value", Frame({.num_handles = 1, .slots = {0xFFFFFFFF, 0}}),
       HandlePolicy::kHandlesAllowed, true, false, nullptr, 0, nullptr},
      {"a value the peer does not have", Frame({.num_handles = 1, .slots = {0x7FF0, 0}}),
       HandlePolicy::kHandlesAllowed, true, false, nullptr, 0, nullptr},
      // Adopted, its close would stop the process.
      {"a value to adopt that is no handle here",
       Frame({.num_handles = 1, .slots = {0x3FFFFFF0, 0}}), HandlePolicy::kHandlesAllowed, false,
       false, nullptr, 0, nullptr},
      {"a slot of 0 to adopt", Frame({.num_handles = 1, .slots = {0, 0}, .payload = "z"}),
       HandlePolicy::kHandlesAllowed, false, true, "z", 1, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RecordingDelegate delegate;
    base::RefPtr<MemoryChannel> channel = base::MakeRefCounted<MemoryChannel>(&delegate, c.policy);
    if (c.with_peer) channel->SetPeerProcess(peer.Duplicate());
    std::string log;
    bool consumed;
    {
      // The capture spans the Feed alone, and its text is read before it ends, so the log holds
      // what this one read printed.
      base::test::ScopedStderrCapture capture;
      consumed = channel->Feed(c.bytes);
      log = capture.Text();
    }
    EXPECT_EQ(consumed, c.accepted);
    if (c.log_line) {
      // The newline pins the end of the line: without it "Invalid message size: 4" would also
      // match a report of size 40.
      EXPECT_NE(log.find(std::string(c.log_line) + "\n"), std::string::npos) << log;
      EXPECT_NE(log.find(":ERROR:"), std::string::npos) << log;
    } else {
      // Cases without a log line are refused, or accepted, in silence; a new log message on those
      // paths fails here.
      EXPECT_EQ(log, "");
    }
    // Checked for refused frames too: a declared size above the bound must not leave a grown
    // buffer behind.
    EXPECT_EQ(channel->read_buffer_size_for_testing(), Channel::kReadBufferSize);
    if (!c.accepted) {
      EXPECT_TRUE(delegate.messages.empty());
      // Refused cases carry a null expected payload, which the comparisons below would read
      // through.
      continue;
    }
    ASSERT_EQ(delegate.messages.size(), 1u);
    EXPECT_EQ(delegate.messages[0].payload, c.payload);
    EXPECT_EQ(delegate.messages[0].payload_null, c.payload[0] == '\0');
    ASSERT_EQ(delegate.messages[0].handles.size(), c.handles);
    // The accepted cases that carry a handle use slot 0, which arrives as an empty handle but
    // still counts as one.
    for (const PlatformHandle& handle : delegate.messages[0].handles) {
      EXPECT_FALSE(handle.is_valid());
    }
  }
}

TEST_F(ChannelTest, AReadOfTwoMessagesAndAPieceDispatchesTwoAndAsksForTheRest) {
  base::RefPtr<MemoryChannel> channel = MakeChannel();
  const std::string third = Frame({.payload = std::string(30, 'c')});  // 46 bytes
  // One read of 24 + 14 + 10 bytes: two whole messages and the first 10 bytes of the third.
  ASSERT_TRUE(channel->Feed(Frame({.payload = "first..."}) + LegacyFrame("second") +
                            third.substr(0, 10)));
  ASSERT_EQ(delegate_.messages.size(), 2u);
  EXPECT_EQ(delegate_.messages[0].payload, "first...");
  EXPECT_EQ(delegate_.messages[1].payload, "second");
  EXPECT_EQ(channel->unconsumed_bytes_for_testing(), 10u);
  // The 10 bytes already hold the third message's size, so the channel asks for exactly the
  // missing 46 - 10 = 36.
  EXPECT_EQ(channel->next_read_size, third.size() - 10);

  ASSERT_TRUE(channel->Feed(third.substr(10)));
  ASSERT_EQ(delegate_.messages.size(), 3u);
  EXPECT_EQ(delegate_.messages[2].payload, std::string(30, 'c'));
  EXPECT_EQ(channel->unconsumed_bytes_for_testing(), 0u);
  EXPECT_EQ(channel->next_read_size, 0u);  // a dispatch: the normal size next
}

TEST_F(ChannelTest, AnyCutOfTheStreamDispatchesTheSameMessages) {
  // The frames are 21, 12, 5016 and 16 bytes long, so the second starts at offset 21 and the third
  // at 33, both unaligned.
  const std::string stream = Frame({.payload = "alpha"}) + LegacyFrame("beta") +
                             Frame({.payload = std::string(5000, 'g')}) + Frame({});
  const std::vector<std::string> expected = {"alpha", "beta", std::string(5000, 'g'), ""};
  // Pieces of 1 and 3 bytes split the headers themselves; the last piece size delivers the whole
  // stream in one read.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    RecordingDelegate delegate;
    base::RefPtr<MemoryChannel> channel =
        base::MakeRefCounted<MemoryChannel>(&delegate, HandlePolicy::kHandlesAllowed);
    // The last piece may be shorter, since substr stops at the end: with 4096 the 5065 bytes
    // arrive as 4096 and 969.
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(channel->Feed(stream.substr(at, piece)));
    }
    ASSERT_EQ(delegate.messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(delegate.messages[i].payload, expected[i]);
      // The empty last message has address 0 and passes trivially; the others show that the
      // payload was aligned wherever the cut fell.
      EXPECT_EQ(delegate.messages[i].payload_address % 8, 0u);
    }
    EXPECT_EQ(channel->read_buffer_size_for_testing(), Channel::kReadBufferSize);
  }
}

TEST_F(ChannelTest, AMessageAfterAnOddOneIsMovedToAnAlignedStart) {
  base::RefPtr<MemoryChannel> channel = MakeChannel();
  // 13 bytes, then a message that starts at an odd offset.
  ASSERT_TRUE(channel->Feed(LegacyFrame("odd..") + Frame({.payload = "aligned"})));
  ASSERT_EQ(delegate_.messages.size(), 2u);
  EXPECT_EQ(delegate_.messages[1].payload, "aligned");
  // In the stream this payload begins at 13 + 16 = 29, and 29 % 8 is 5, so it can be aligned only
  // if the message was moved before dispatch.
  EXPECT_EQ(delegate_.messages[1].payload_address % 8, 0u);
}

TEST_F(ChannelTest, TheReadBufferShrinksBackAfterALargeMessage) {
  base::RefPtr<MemoryChannel> channel = MakeChannel();
  // The 16-byte header brings the frame to exactly 100000 bytes.
  const std::string large = Frame({.payload = std::string(100000 - 16, 'L')});
  ASSERT_TRUE(channel->Feed(large.substr(0, 4096)));
  // The first 4096 bytes leave 95904 to ask for, so the buffer has to grow before the message can
  // be whole.
  EXPECT_EQ(channel->next_read_size, 100000u - 4096);
  ASSERT_TRUE(channel->Feed(large.substr(4096)));
  ASSERT_EQ(delegate_.messages.size(), 1u);
  EXPECT_EQ(delegate_.messages[0].payload.size(), 100000u - 16);
  EXPECT_EQ(channel->read_buffer_size_for_testing(), Channel::kReadBufferSize);

  // With bytes of a next message behind it, the buffer is compacted.
  ASSERT_TRUE(channel->Feed(large + LegacyFrame("x").substr(0, 4)));
  // The 4 bytes are the start of a 9-byte legacy frame; they must survive the shrink.
  EXPECT_EQ(channel->unconsumed_bytes_for_testing(), 4u);
  EXPECT_EQ(channel->read_buffer_size_for_testing(), Channel::kReadBufferSize);
}

TEST_F(ChannelTest, HandleValuesAreTakenFromThePeerOrAdopted) {
  // Taken out of the peer's process: the value arrives as a new handle
  // here, and is closed in the peer.
  base::RefPtr<MemoryChannel> taking = MakeChannel();
  taking->SetPeerProcess(SelfAsPeer());
  EXPECT_TRUE(taking->HasPeerProcess());
  // Take gives up ownership, because the channel closes this value in the peer, which is this
  // process; a scoped owner would close it a second time.
  const HANDLE in_peer = NewEvent().Take();
  ASSERT_TRUE(taking->Feed(Frame({.num_handles = 1, .slots = {SlotValue(in_peer), 0}})));
  ASSERT_EQ(delegate_.messages.size(), 1u);
  ASSERT_EQ(delegate_.messages[0].handles.size(), 1u);
  EXPECT_TRUE(delegate_.messages[0].handles[0].is_valid());
  // Peer and receiver share one handle table, so the new handle may be given the number just
  // freed. The old value being open is therefore a failure only when the delivered handle has a
  // different number.
  EXPECT_FALSE(IsOpenHandle(in_peer) && delegate_.messages[0].handles[0].GetHandle() != in_peer);

  // Adopted: the value is ours already.
  base::RefPtr<MemoryChannel> adopting = MakeChannel();
  EXPECT_FALSE(adopting->HasPeerProcess());
  // Given up here as well: after adoption the delivered PlatformHandle is the owner and closes it.
  const HANDLE own = NewEvent().Take();
  ASSERT_TRUE(adopting->Feed(Frame({.num_handles = 2, .slots = {SlotValue(own), 0}})));
  // The second message in the shared delegate_, so this channel's handles are in messages[1].
  ASSERT_EQ(delegate_.messages.size(), 2u);
  ASSERT_EQ(delegate_.messages[1].handles.size(), 2u);
  EXPECT_EQ(delegate_.messages[1].handles[0].GetHandle(), own);
  EXPECT_FALSE(delegate_.messages[1].handles[1].is_valid());
}

TEST_F(ChannelTest, HandlesTakenBeforeARefusalAreClosed) {
  base::RefPtr<MemoryChannel> channel = MakeChannel();
  channel->SetPeerProcess(SelfAsPeer());
  // A pipe end shows what an event could not: its other end reports closure once no copy of the
  // client end is left open.
  base::test::PipePair pipe = base::test::MakePipePair();
  const HANDLE in_peer = pipe.client.Take();
  // The first slot is valid and gets taken; the second names no handle in the peer and refuses the
  // whole frame.
  EXPECT_FALSE(channel->Feed(Frame({.num_handles = 2, .slots = {SlotValue(in_peer), 0x7FF0}})));
  EXPECT_TRUE(delegate_.messages.empty());
  EXPECT_TRUE(OtherEndClosed(pipe.server.get()));  // taken, then closed
}

TEST_F(ChannelTest, NoDelegateCallFollowsShutDown) {
  base::RefPtr<MemoryChannel> channel = MakeChannel();
  channel->ReportError(kChannelMalformedData);
  channel->ShutDown();
  channel->ReportError(kChannelDisconnected);
  // Feed still returns true: bytes arriving after the shut-down are ignored and do not count as
  // malformed.
  ASSERT_TRUE(channel->Feed(Frame({.payload = "late"})));
  EXPECT_TRUE(delegate_.messages.empty());
  // The error reported before the shut-down stays recorded, while the one after it never arrives.
  EXPECT_EQ(delegate_.errors, std::vector<ChannelError>{kChannelMalformedData});
}

TEST_F(ChannelTest, WhatFollowsInTheReadOfAMessageWhoseDelegateShutTheChannelDownStaysUntouched) {
  // The delegate drops the peer on its first message. The rest of the same
  // read is neither dispatched nor are its handles taken out of the peer,
  // which may be ending by then (taking a handle out of an ending process
  // can block the IO thread under Wine).
  class ShutsDownOnFirstMessage : public RecordingDelegate {
   public:
    void OnMessageRead(const void* payload, uint64_t payload_size,
                       std::vector<PlatformHandle> handles) override {
      // Recorded before the shut-down, so the test can see that the first message did arrive.
      RecordingDelegate::OnMessageRead(payload, payload_size, std::move(handles));
      // Runs inside Feed's dispatch, while the second frame of the same read is still waiting in
      // the buffer.
      channel->ShutDown();
    }
    MemoryChannel* channel = nullptr;
  };
  ShutsDownOnFirstMessage delegate;
  base::RefPtr<MemoryChannel> channel =
      base::MakeRefCounted<MemoryChannel>(&delegate, HandlePolicy::kHandlesAllowed);
  // The channel needs its delegate at construction, so the pointer back is filled in afterwards
  // and must be set before the first Feed.
  delegate.channel = channel.get();
  channel->SetPeerProcess(SelfAsPeer());
  const HANDLE in_peer = NewEvent().Take();
  // Both frames go in as one read; a shut-down halfway is no refusal, so the result is true.
  EXPECT_TRUE(channel->Feed(Frame({.payload = "bad one"}) +
                            Frame({.num_handles = 1, .slots = {SlotValue(in_peer), 0},
                                   .payload = "after"})));
  ASSERT_EQ(delegate.messages.size(), 1u);
  EXPECT_EQ(delegate.messages[0].payload, "bad one");
  EXPECT_TRUE(IsOpenHandle(in_peer));  // still the peer's: never taken
  ::CloseHandle(in_peer);
}

}  // namespace
}  // namespace vyro::core
