/*
 * Checks the message layout field by field, the growth rules, and who owns and closes the handles.
 * Header values are read from Data() at literal offsets, so a changed wire layout fails here even
 * when the accessors still agree with one another. Parsing is covered by refused frames, by
 * accepted frames without handles, and by frames whose handles are taken from a source process or
 * adopted. The tests that pass real handles give up their own ownership first, because the message
 * closes what it holds.
 */
#include "vyro/core/channel_message.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/task/test/pipe_pair.h"
#include "gtest/gtest.h"
#include "vyro/core/test/wire_test_util.h"

namespace vyro::core {
namespace {

using test::Frame;
using test::IsOpenHandle;
using test::LegacyFrame;
using test::NewEvent;
using test::OtherEndClosed;
using test::NormalFrame;
using test::SelfAsPeer;
using test::SlotValue;

// The offset counts from the start of the frame, headers included, and is not checked against the
// message size.
uint8_t ByteAt(const ChannelMessage& message, size_t offset) {
  return static_cast<const uint8_t*>(message.Data())[offset];
}

TEST(ChannelMessageTest, CreateLaysOutTheHeaderAndTheEmptyHandleTable) {
  std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(10, 3);
  ASSERT_TRUE(message);
  const void* data = message->Data();
  EXPECT_EQ(ReadU32At(data, 0), 42u);   // num_bytes
  EXPECT_EQ(ReadU16At(data, 4), 32u);   // num_header_bytes: 16 + 12 rounded to 16
  EXPECT_EQ(ReadU16At(data, 6), 1u);    // message_type
  EXPECT_EQ(ReadU16At(data, 8), 0u);    // num_handles
  for (size_t offset = 10; offset < 16; ++offset) EXPECT_EQ(ByteAt(*message, offset), 0u);
  // The slots sit at offsets 16, 20 and 24 and stay all ones until handles are attached. The fill
  // covers just these 12 bytes, so the padding at 28 is still zero.
  for (size_t slot = 0; slot < 3; ++slot) EXPECT_EQ(ReadU32At(data, 16 + 4 * slot), 0xFFFFFFFFu);
  EXPECT_EQ(ReadU32At(data, 28), 0u);   // padding
  EXPECT_EQ(message->TotalSize(), 42u);
  EXPECT_EQ(message->HeaderSize(), 32u);
  EXPECT_EQ(message->PayloadLength(), 10u);
  EXPECT_EQ(message->PayloadCapacity(), 10u);
  EXPECT_EQ(message->WritablePayload(), static_cast<char*>(message->Data()) + 32);
  EXPECT_FALSE(message->CarriesHandles());

  std::unique_ptr<ChannelMessage> empty = ChannelMessage::Create(0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->TotalSize(), 16u);
  EXPECT_EQ(ReadU32At(empty->Data(), 0), 16u);
  EXPECT_EQ(ReadU16At(empty->Data(), 4), 16u);
  EXPECT_EQ(empty->PayloadLength(), 0u);

  // The total covers the 16 header bytes and the 4 payload bytes in use; the other 96 reserved
  // bytes count in the capacity alone.
  std::unique_ptr<ChannelMessage> roomy = ChannelMessage::CreateWithCapacity(100, 4, 0);
  ASSERT_TRUE(roomy);
  EXPECT_EQ(roomy->TotalSize(), 20u);
  EXPECT_EQ(roomy->PayloadCapacity(), 100u);
}

TEST(ChannelMessageTest, NoMessageIsBuiltOrGrownPastTheBound) {
  EXPECT_FALSE(ChannelMessage::Create(kMaxChannelMessageSize, 0));
  // One byte too many: with the 16-byte header the message would be the limit plus 1.
  EXPECT_FALSE(ChannelMessage::Create(kMaxChannelMessageSize - 15, 0));
  // Reserved room counts against the limit even when the payload is empty.
  EXPECT_FALSE(ChannelMessage::CreateWithCapacity(kMaxChannelMessageSize, 0, 0));
  EXPECT_FALSE(ChannelMessage::Create(0, kMaxChannelMessageHandles + 1));
  // 16378 slots make a header of 16 + 65512 = 65528 bytes.
  std::unique_ptr<ChannelMessage> most_handles = ChannelMessage::Create(0, kMaxChannelMessageHandles);
  ASSERT_TRUE(most_handles);
  EXPECT_LE(most_handles->HeaderSize(), 0xFFFFu);

  std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(8, 1);
  ASSERT_TRUE(message);
  const void* before = message->Data();
  // One slot is padded to 8 bytes, hence the header of 24, and this payload would end 8 bytes past
  // the limit. The refusal comes before any change, so buffer, total and num_bytes stay as they
  // were.
  EXPECT_FALSE(message->GrowPayload(kMaxChannelMessageSize - 16));  // header 24
  EXPECT_EQ(message->Data(), before);
  EXPECT_EQ(message->TotalSize(), 32u);
  EXPECT_EQ(ReadU32At(message->Data(), 0), 32u);
}

TEST(ChannelMessageTest, GrowPayloadDoublesOrTakesTheAskedSizeAndShrinksInPlace) {
  // Each case starts from a payload capacity of 100. 150 is below twice that, so 200 is reserved;
  // 250 is above it and is reserved exactly; 80 and 100 fit and keep the buffer.
  const struct {
    uint64_t new_size;
    uint64_t capacity_after;
    bool same_buffer;
  } kCases[] = {{150, 200, false}, {250, 250, false}, {80, 100, true}, {100, 100, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.new_size);
    std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(100, 2);
    ASSERT_TRUE(message);
    std::memset(message->WritablePayload(), 0x5A, 100);
    const void* before = message->Data();
    ASSERT_TRUE(GrowPayloadOf(&message, c.new_size));
    EXPECT_EQ(message->PayloadCapacity(), c.capacity_after);
    EXPECT_EQ(message->Data() == before, c.same_buffer);
    EXPECT_EQ(message->TotalSize(), 24 + c.new_size);
    EXPECT_EQ(ReadU32At(message->Data(), 0), 24 + c.new_size);
    EXPECT_EQ(message->PayloadLength(), c.new_size);
    EXPECT_EQ(ReadU32At(message->Data(), 16), 0xFFFFFFFFu);  // the table moved along
    // Byte 79 is the last payload byte that exists in all the cases, as the smallest new size is
    // 80.
    EXPECT_EQ(static_cast<const uint8_t*>(message->PayloadBytes())[79], 0x5A);
  }
}

TEST(ChannelMessageTest, AttachingFewerHandlesThanSlotsZeroesTheRestOfTheTable) {
  std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(0, 3);
  std::vector<PlatformHandle> handles;
  handles.emplace_back(NewEvent());
  handles.emplace_back(NewEvent());
  // The values are noted before the vector is moved into the message.
  const HANDLE first = handles[0].GetHandle();
  const HANDLE second = handles[1].GetHandle();
  message->AttachHandles(std::move(handles));
  EXPECT_EQ(message->HandleCount(), 2u);
  EXPECT_EQ(message->AttachedHandleCount(), 2u);
  EXPECT_EQ(ReadU32At(message->Data(), 16), SlotValue(first));
  EXPECT_EQ(ReadU32At(message->Data(), 20), SlotValue(second));
  // The unused third slot was all ones before the attach; offset 28 is the padding that rounds 12
  // bytes up to 16.
  EXPECT_EQ(ReadU32At(message->Data(), 24), 0u);
  EXPECT_EQ(ReadU32At(message->Data(), 28), 0u);

  // Detaching leaves header and table; the handles are the caller's.
  std::vector<PlatformHandleInTransit> detached = message->DetachHandles();
  EXPECT_EQ(detached.size(), 2u);
  EXPECT_EQ(message->AttachedHandleCount(), 0u);
  EXPECT_EQ(message->HandleCount(), 2u);

  // A handle already moved into the receiver is written with its value
  // there; destroying the message unsent closes that copy in the receiver.
  ASSERT_TRUE(detached[1].MoveIntoProcess(SelfAsPeer(), 0));
  const uint64_t remote = detached[1].remote_handle();
  // The first handle was not moved and is written with its local value again, while the second
  // slot now differs from the one written by the first attach if the copy got another value.
  message->AttachTransitHandles(std::move(detached));
  EXPECT_EQ(ReadU32At(message->Data(), 16), SlotValue(first));
  EXPECT_EQ(ReadU32At(message->Data(), 20), static_cast<uint32_t>(remote));
  EXPECT_TRUE(IsOpenHandle(remote));
  // The message owns both handles again, so the unmoved first one is closed along with the copy.
  message.reset();
  EXPECT_FALSE(IsOpenHandle(remote));
  EXPECT_FALSE(IsOpenHandle(first));
}

// The refusals of Parse, from memory, with the policy that lets handles in
// (and no source process: values adopted).
TEST(ChannelMessageTest, ParseRefusesWhatFailsValidation) {
  // The 20-byte frame gets one more byte, so num_bytes says 20 while the size is 21.
  std::string size_mismatch = Frame({.payload = "abcd"});
  size_mismatch.push_back('x');
  std::string short_num_bytes = Frame({.payload = "abcd", .num_bytes = 19});
  // The 66 slots come with num_handles 0 and a table of 264 bytes, a multiple of 8, so it is the
  // limit of 64 slots that refuses them. The legacy frame fails because it has no slots and a
  // count of 1 exceeds 0. In the -2 case the first slot passes as an empty handle and the second
  // one causes the refusal.
  const struct {
    const char* what;
    std::string bytes;
    HandlePolicy policy;
  } kCases[] = {
      {"shorter than a legacy header", std::string(7, '\0'), HandlePolicy::kHandlesAllowed},
      {"num_bytes above the size", short_num_bytes + "x", HandlePolicy::kHandlesAllowed},
      {"num_bytes below the size", size_mismatch, HandlePolicy::kHandlesAllowed},
      {"header size not a multiple of 8",
       Frame({.slots = {0}, .payload = "abcd", .num_header_bytes = 20}),
       HandlePolicy::kHandlesAllowed},
      {"header size below 16", Frame({.payload = "abcdefgh", .num_header_bytes = 8}),
       HandlePolicy::kHandlesAllowed},
      {"header size above num_bytes", Frame({.payload = "abcd", .num_header_bytes = 24}),
       HandlePolicy::kHandlesAllowed},
      {"66 slots", Frame({.slots = std::vector<uint32_t>(66, 0)}), HandlePolicy::kHandlesAllowed},
      {"more handles than slots", Frame({.num_handles = 3, .slots = {0, 0}}),
       HandlePolicy::kHandlesAllowed},
      {"legacy header with a handle", LegacyFrame("abcd", 1), HandlePolicy::kHandlesAllowed},
      {"a handle under refusal", Frame({.num_handles = 1, .slots = {0, 0}}),
       HandlePolicy::kHandlesRefused},
      {"a control message", Frame({.message_type = 2, .payload = "abcdefgh"}),
       HandlePolicy::kHandlesAllowed},
      {"an unknown type", Frame({.message_type = 0xFFFF}), HandlePolicy::kHandlesAllowed},
      {"pseudo handle -1", Frame({.num_handles = 1, .slots = {0xFFFFFFFF, 0}}),
       HandlePolicy::kHandlesAllowed},
      {"pseudo handle -12", Frame({.num_handles = 1, .slots = {0xFFFFFFF4, 0}}),
       HandlePolicy::kHandlesAllowed},
      {"pseudo handle -2", Frame({.num_handles = 2, .slots = {0, 0xFFFFFFFE}}),
       HandlePolicy::kHandlesAllowed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The slots in these frames hold only 0 or pseudo-handle values, so adopting them cannot close
    // a handle the test process is using.
    EXPECT_FALSE(ChannelMessage::Parse(c.bytes.data(), c.bytes.size(), c.policy, nullptr));
  }
}

TEST(ChannelMessageTest, ParseRebuildsWhatPasses) {
  // 64 slots give a header of 16 + 256 = 272 bytes, the largest Parse accepts, and 2 slots give
  // 24. Slot contents such as 7 or all ones are not examined, because num_handles is 0 in these
  // frames.
  const struct {
    const char* what;
    std::string bytes;
    uint64_t header_size;
    std::string payload;
  } kCases[] = {
      {"an empty legacy message", LegacyFrame(""), 8, ""},
      {"a legacy message", LegacyFrame("legacy"), 8, "legacy"},
      {"an empty normal message", Frame({}), 16, ""},
      {"64 slots", Frame({.slots = std::vector<uint32_t>(64, 0xFFFFFFFF), .payload = "p"}), 272,
       "p"},
      {"slots without handles, refusing policy", Frame({.slots = {7, 7}, .payload = "q"}), 24, "q"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The refusing policy tests num_handles alone, so a table without handles passes.
    std::unique_ptr<ChannelMessage> message = ChannelMessage::Parse(
        c.bytes.data(), c.bytes.size(), HandlePolicy::kHandlesRefused, nullptr);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->TotalSize(), c.bytes.size());
    EXPECT_EQ(message->HeaderSize(), c.header_size);
    EXPECT_EQ(std::string(static_cast<const char*>(message->PayloadBytes()),
                          message->PayloadLength()),
              c.payload);
    EXPECT_EQ(message->HandleCount(), 0u);
    // The fixed header is copied; the table is rewritten for the (no) handles.
    EXPECT_EQ(std::memcmp(message->Data(), c.bytes.data(), c.header_size == 8 ? 8 : 16), 0);
  }
}

TEST(ChannelMessageTest, ParseTakesHandlesOutOfTheSourceOrAdoptsThem) {
  base::Process peer = SelfAsPeer();
  ASSERT_TRUE(peer.IsValid());

  // With a source process: 0 is an empty handle, a real value is taken (the
  // table then holds the local value), a value the source lacks refuses.
  const HANDLE in_peer = NewEvent().Take();
  std::string bytes = Frame({.num_handles = 2, .slots = {0, SlotValue(in_peer)}, .payload = "ev"});
  std::unique_ptr<ChannelMessage> message =
      ChannelMessage::Parse(bytes.data(), bytes.size(), HandlePolicy::kHandlesAllowed, peer.Handle());
  ASSERT_TRUE(message);
  std::vector<PlatformHandleInTransit> handles = message->DetachHandles();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_FALSE(handles[0].handle().is_valid());
  ASSERT_TRUE(handles[1].handle().is_valid());
  EXPECT_EQ(ReadU32At(message->Data(), 16), 0u);
  EXPECT_EQ(ReadU32At(message->Data(), 20), SlotValue(handles[1].handle().GetHandle()));
  // The source handle must be gone. Since the source is this same process, the taken handle may
  // have received the same number, and then it is right for that value to be open.
  EXPECT_FALSE(IsOpenHandle(in_peer) && handles[1].handle().GetHandle() != in_peer);

  // The source is expected to have no handle of this value, so the take fails and the whole
  // message is refused.
  std::string bogus = Frame({.num_handles = 1, .slots = {0x7FF0, 0}});
  EXPECT_FALSE(
      ChannelMessage::Parse(bogus.data(), bogus.size(), HandlePolicy::kHandlesAllowed, peer.Handle()));

  // A handle taken before the refusal is closed with the refused message.
  base::test::PipePair pipe = base::test::MakePipePair();
  // The pipe makes the close observable: Parse takes the client end from the first slot, refuses
  // at the pseudo-handle value in the second, and the server end sees a closed peer only if the
  // taken handle was released.
  const HANDLE taken_then_refused = pipe.client.Take();
  std::string late_pseudo =
      Frame({.num_handles = 2, .slots = {SlotValue(taken_then_refused), 0xFFFFFFFF}});
  EXPECT_FALSE(ChannelMessage::Parse(late_pseudo.data(), late_pseudo.size(),
                                     HandlePolicy::kHandlesAllowed, peer.Handle()));
  EXPECT_TRUE(OtherEndClosed(pipe.server.get()));

  // Without a source process the values are adopted; 0xFFFFFFF3 is not a
  // pseudo-handle value and passes.
  const HANDLE own = NewEvent().Take();
  std::string adopted = Frame({.num_handles = 2, .slots = {SlotValue(own), 0xFFFFFFF3}});
  message = ChannelMessage::Parse(adopted.data(), adopted.size(), HandlePolicy::kHandlesAllowed,
                                  nullptr);
  ASSERT_TRUE(message);
  handles = message->DetachHandles();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].handle().GetHandle(), own);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(handles[1].handle().GetHandle()),
            static_cast<uintptr_t>(-13));
  // The test never opened a handle with the value -13, so it is forgotten; otherwise its
  // destructor would try to close it.
  PlatformHandle not_ours = handles[1].ExtractLocalHandle();
  not_ours.Forget();
}

}  // namespace
}  // namespace vyro::core
