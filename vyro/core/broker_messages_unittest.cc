/*
 * Checks the message builders against exact payload bytes, and the parser and payload readers
 * against hand-built frames. ParseBrokerMessage either returns a message or returns null and logs
 * why. The readers for pipe name, guid and handle then run on what it accepted, so a payload can
 * pass the parse and still be refused by its reader. ReadBufferRequest differs in taking bare
 * payload bytes with no frame around them. Tests that carry handles put real events of this
 * process in the slots, because the parse adopts the values as its own.
 */
#include "vyro/core/broker_messages.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"
#include "vyro/core/test/wire_test_util.h"

namespace vyro::core {
namespace {

using test::Frame;
using test::IsOpenHandle;
using test::NewEvent;
using test::NormalFrame;
using test::SlotValue;

std::string PayloadOf(const ChannelMessage& message) {
  return std::string(static_cast<const char*>(message.PayloadBytes()), message.PayloadLength());
}

// The bytes come out in memory order, little-endian on Windows, so U32(3) is 03 00 00 00.
std::string U32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string U64(uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }
// Two bytes a unit and no terminator: u"1.2" gives 6 bytes.
std::string Units(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), 2 * text.size());
}

// A broker payload: {type, 0} and `rest`.
std::string BrokerPayload(uint32_t type, const std::string& rest) {
  return U32(type) + U32(0) + rest;
}

TEST(BrokerMessagesTest, Layouts) {
  // The halves differ, so writing them in the wrong order would change the expected payload.
  const base::RandomToken guid = *base::RandomToken::FromHalves(0x1122334455667788, 0x99);
  struct Case {
    const char* name;
    std::unique_ptr<ChannelMessage> message;
    std::string payload;
    // Room for handles that the builder reserves, not handles attached: the loop below expects
    // HandleCount to be 0 even where this is 1.
    uint64_t slots;
  };
  Case cases[] = {
      {"init for a handle", NewBrokerInitForHandle(), BrokerPayload(0, U32(0)), 1},
      {"init for a three-unit name", NewBrokerInitForName(u"1.2"),
       BrokerPayload(0, U32(3) + Units(u"1.2")), 0},
      {"request", NewBufferRequest(0x12345678), BrokerPayload(1, U32(0x12345678)), 0},
      {"response", NewBufferResponse(guid),
       BrokerPayload(2, U64(0x1122334455667788) + U64(0x99)), 1},
      {"empty response", NewBufferResponse(std::nullopt), BrokerPayload(2, U64(0) + U64(0)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message->message_type(), kNormalChannelMessageType);
    EXPECT_EQ(PayloadOf(*c.message), c.payload);
    EXPECT_EQ(c.message->max_handles(), c.slots);
    EXPECT_EQ(c.message->HandleCount(), 0);
  }
  // 8 header bytes, 4 for the count and 3 units of 2 bytes make 18, so the payload length is
  // neither rounded up nor counts a terminator.
  EXPECT_EQ(NewBrokerInitForName(u"1.2")->PayloadLength(), 18u);
}

// With a 16-byte channel header, 8 bytes of broker header and 4 of count, 114 units add 228 and
// reach exactly 256. One more unit no longer fits.
TEST(BrokerMessagesTest, TheLongestNameFitsOneRead) {
  EXPECT_EQ(kMaxBrokerInitNameUnits, 114u);
  EXPECT_EQ(NewBrokerInitForName(std::u16string(114, u'7'))->TotalSize(), kMaxBrokerMessageSize);
  EXPECT_GT(NewBrokerInitForName(std::u16string(115, u'7'))->TotalSize(), kMaxBrokerMessageSize);
}

TEST(BrokerMessagesTest, ParseRefusesAndNamesWhy) {
  struct Case {
    const char* name;
    std::string bytes;
    BrokerMessageType expected;
    const char* error;  // null: accepted
  };
  // The two type 2 payloads are identical and only the expected type decides between them. The
  // bare header is accepted because the parse looks no further than the broker header; missing
  // fields are left to the readers.
  const Case cases[] = {
      {"no message", "garbage!", BrokerMessageType::kBrokerInit, "Invalid broker message"},
      {"a size that is not the frame's",
       Frame({.payload = BrokerPayload(1, U32(5)), .num_bytes = 40}),
       BrokerMessageType::kBufferRequest, "Invalid broker message"},
      {"payload shorter than the header", Frame({.payload = "1234"}),
       BrokerMessageType::kBrokerInit, "Invalid broker message"},
      {"another type", Frame({.payload = BrokerPayload(2, U64(1) + U64(1))}),
       BrokerMessageType::kBrokerInit, "Unexpected broker message type"},
      {"the expected type", Frame({.payload = BrokerPayload(2, U64(1) + U64(1))}),
       BrokerMessageType::kBufferResponse, nullptr},
      {"a bare header", Frame({.payload = BrokerPayload(0, "")}), BrokerMessageType::kBrokerInit,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the parse, so that text logged by an earlier case cannot
    // satisfy this one.
    base::test::ScopedStderrCapture capture;
    std::unique_ptr<ChannelMessage> message =
        ParseBrokerMessage(c.bytes.data(), c.bytes.size(), c.expected);
    if (c.error) {
      EXPECT_EQ(message, nullptr);
      EXPECT_NE(capture.Text().find(c.error), std::string::npos) << capture.Text();
    } else {
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(capture.Text(), "");
    }
  }
}

TEST(BrokerMessagesTest, ARefusedMessageClosesTheHandlesItCarried) {
  base::win::ScopedHandle event = NewEvent();
  // The raw value is kept because the event gives up ownership before the parse, and the number is
  // all that is needed to ask later whether the handle is still open.
  const HANDLE value = event.get();
  // The payload is type 1 while the parse expects type 0, so the refusal comes from the type and
  // not from the frame or its handle.
  const std::string bytes =
      Frame({.num_handles = 1, .slots = {SlotValue(value), 0}, .payload = BrokerPayload(1, U32(4))});
  event.Take();  // the parse adopts it
  base::test::ScopedStderrCapture capture;
  EXPECT_EQ(ParseBrokerMessage(bytes.data(), bytes.size(), BrokerMessageType::kBrokerInit),
            nullptr);
  EXPECT_FALSE(IsOpenHandle(value));
}

TEST(BrokerMessagesTest, TakeSingleHandleWantsExactlyOne) {
  for (uint16_t count : {0, 1, 2}) {
    SCOPED_TRACE(count);
    std::vector<HANDLE> values;
    // The table has two slots whatever the count is; slots beyond the count stay 0.
    NormalFrame frame{.num_handles = count, .slots = {0, 0}, .payload = BrokerPayload(0, U32(0))};
    for (uint16_t i = 0; i < count; ++i) {
      // Ownership is released here and passes to the message at the parse; a ScopedHandle kept
      // alive would close the same value a second time.
      values.push_back(NewEvent().Take());
      frame.slots[i] = SlotValue(values.back());
    }
    const std::string bytes = Frame(frame);
    std::unique_ptr<ChannelMessage> message =
        ParseBrokerMessage(bytes.data(), bytes.size(), BrokerMessageType::kBrokerInit);
    ASSERT_NE(message, nullptr);
    PlatformHandle handle;
    EXPECT_EQ(TakeSingleHandle(message.get(), &handle), count == 1);
    if (count == 1) {
      EXPECT_EQ(handle.GetHandle(), values[0]);
    } else {
      EXPECT_FALSE(handle.is_valid());
      // The message is still alive at this point, so the two events were closed by
      // TakeSingleHandle and not by the message's destructor.
      for (HANDLE value : values) EXPECT_FALSE(IsOpenHandle(value));
    }
  }
}

TEST(BrokerMessagesTest, PipeNamesOfTheInitialisation) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::u16string> pipe_name;
  };
  // The announced count must match the payload length exactly. In the wrapping case, doubling
  // 0x80000002 in 32 bits gives 4, just the size of the two units present, so only a wider
  // calculation refuses it. The last case ends 2 bytes into the 4-byte count.
  const Case cases[] = {
      {"three units", BrokerPayload(0, U32(3) + Units(u"1.2")), u"1.2"},
      {"no units", BrokerPayload(0, U32(0)), std::nullopt},
      {"shorter than announced", BrokerPayload(0, U32(3) + Units(u"1.")), std::nullopt},
      {"longer than announced", BrokerPayload(0, U32(1) + Units(u"1.")), std::nullopt},
      {"odd trailing byte", BrokerPayload(0, U32(1) + Units(u"1") + "x"), std::nullopt},
      {"a count so large it wraps", BrokerPayload(0, U32(0x80000002) + Units(u"1.")),
       std::nullopt},
      {"no count", BrokerPayload(0, "12"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Frame({.payload = c.payload});
    std::unique_ptr<ChannelMessage> message =
        ParseBrokerMessage(bytes.data(), bytes.size(), BrokerMessageType::kBrokerInit);
    // Even the payloads with a bad name pass the parse; the refusal tested here belongs to
    // BrokerInitPipeName.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(BrokerInitPipeName(*message), c.pipe_name);
  }
}

TEST(BrokerMessagesTest, RequestsAndResponsesAsRead) {
  struct RequestCase {
    const char* name;
    std::string payload;
    std::optional<uint32_t> size;
  };
  // The sizes in the names are of the whole payload: 8 header bytes plus one U32 make 12, and a
  // second U32 makes 16. A longer request is refused just as a shorter one is.
  const RequestCase requests[] = {
      {"request", BrokerPayload(1, U32(4096)), 4096},
      {"16 bytes", BrokerPayload(1, U32(4096) + U32(0)), std::nullopt},
      {"12 bytes of type 0", BrokerPayload(0, U32(4096)), std::nullopt},
      {"8 bytes", BrokerPayload(1, ""), std::nullopt},
  };
  for (const RequestCase& c : requests) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadBufferRequest(c.payload.data(), c.payload.size()), c.size);
  }

  struct ResponseCase {
    const char* name;
    std::string payload;
    bool has_guid;
  };
  // One half may be 0, but two zero halves read as no guid, which is what NewBufferResponse writes
  // for an empty response. The short case has 16 of the 24 bytes.
  const ResponseCase responses[] = {
      {"guid", BrokerPayload(2, U64(0) + U64(7)), true},
      {"guid 0, 0", BrokerPayload(2, U64(0) + U64(0)), false},
      {"short", BrokerPayload(2, U64(5)), false},
  };
  for (const ResponseCase& c : responses) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Frame({.payload = c.payload});
    std::unique_ptr<ChannelMessage> message =
        ParseBrokerMessage(bytes.data(), bytes.size(), BrokerMessageType::kBufferResponse);
    ASSERT_NE(message, nullptr);
    const std::optional<base::RandomToken> guid = BufferResponseGuid(*message);
    EXPECT_EQ(guid.has_value(), c.has_guid);
    if (guid) {
      // The second U64 of the payload is the low half.
      EXPECT_EQ(guid->low(), 7u);
    }
  }
}

}  // namespace
}  // namespace vyro::core
