/*
 * Pins down the byte layout, the growth steps and the failure behaviour of the payload buffer and
 * its reader. Layout tests compare raw bytes, so a change that writer and reader make together
 * still shows up. Round-trip tests write items and read them in the same order, ending with
 * nothing left over. View tests lay a buffer over a vector and look at the vector afterwards, and
 * the cases that stop the process run as death tests.
 */
#include "base/payload_buffer.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// The buffer's bytes, header included.
std::vector<uint8_t> Bytes(const PayloadBuffer& buffer) {
  const auto* data = static_cast<const uint8_t*>(buffer.data());
  return std::vector<uint8_t>(data, data + buffer.size());
}

uint32_t HeaderWord(const PayloadBuffer& buffer) {
  uint32_t word;
  // Copies the word in the host's byte order, which makes no difference for zero, the one value it
  // is compared with here.
  std::memcpy(&word, buffer.data(), sizeof(word));
  return word;
}

TEST(PayloadBufferTest, NewBufferIsEmptyWithRoomFor64Bytes) {
  PayloadBuffer buffer;
  EXPECT_EQ(HeaderWord(buffer), 0u);
  EXPECT_EQ(buffer.capacity(), 64u);
  EXPECT_EQ(buffer.payload_size(), 0u);
  EXPECT_EQ(buffer.size(), 4u);
  EXPECT_FALSE(buffer.is_view());
}

TEST(PayloadBufferTest, ItemLayout) {
  PayloadBuffer buffer;
  buffer.WriteInt(-2);
  buffer.WriteUInt32(0x01020304u);
  buffer.WriteString("abc");
  buffer.WriteString("");
  buffer.WriteString("abcd");
  // The items take 4 + 4 + 8 + 4 + 8 + 8 = 36 bytes, the value expected in the header word.
  buffer.WriteInt64(0x1122334455667788);
  const std::vector<uint8_t> expected = {
      36, 0, 0, 0,                                      // payload size
      0xFE, 0xFF, 0xFF, 0xFF,                           // -2
      4, 3, 2, 1,                                       // 0x01020304
      3, 0, 0, 0, 'a', 'b', 'c', 0,                     // "abc", one pad byte
      0, 0, 0, 0,                                       // "": the length only
      4, 0, 0, 0, 'a', 'b', 'c', 'd',                   // "abcd", no padding
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,   // int64, low half first
  };
  EXPECT_EQ(Bytes(buffer), expected);
  EXPECT_EQ(buffer.payload_size(), 36u);
}

TEST(PayloadBufferTest, PaddingIsZeroedOverDirtyBytes) {
  // A view over bytes full of 0xEE, header word 0: the pad bytes of a
  // string item are written as zeros, not left as they were.
  std::vector<uint8_t> bytes(4 + 16, 0xEE);
  // The header must be zeroed for the view to start empty. Left at 0xEE, it would claim far more
  // than the 16 bytes present, be cut to 16, and leave no room for the string.
  bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
  PayloadBuffer view(bytes.data(), bytes.size());
  view.WriteString("x");
  // The item is a 4-byte length plus one character padded to 4, hence the 8 in the header; the
  // last 8 bytes show that nothing past the item was touched.
  const std::vector<uint8_t> expected = {8, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 0, 0,
                                         0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(bytes, expected);
}

TEST(PayloadBufferTest, GrowsByDoublingThenByPages) {
  PayloadBuffer buffer;
  // Sixteen 4-byte items fill the 64 bytes exactly, and growth starts only when more than the
  // capacity is needed.
  for (int i = 0; i < 16; ++i) buffer.WriteInt(i);
  EXPECT_EQ(buffer.capacity(), 64u);
  EXPECT_EQ(buffer.payload_size(), 64u);
  // The seventeenth item needs 68 bytes, so the capacity doubles.
  buffer.WriteInt(16);
  EXPECT_EQ(buffer.capacity(), 128u);
  // Everything written before the growth survived the move.
  PayloadReader reader(buffer);
  for (int32_t i = 0; i <= 16; ++i) {
    // Starts at a value that was never written, so a read that reported success without storing
    // anything would be noticed.
    int32_t value = -1;
    ASSERT_TRUE(reader.ReadInt(&value));
    EXPECT_EQ(value, i);
  }

  struct Case {
    size_t capacity;
    size_t needed;
    size_t grown;
  };
  // The need is applied after the doubling: from 64 with 1025 needed, 128 is raised to 1025 and
  // then rounded up to 17 * 64 = 1088.
  const Case cases[] = {
      {64, 68, 128},
      {2048, 2052, 4096},
      {4096, 4100, 8128},     // past a page: whole pages less 64
      {8128, 8132, 16320},
      {64, 1000, 1024},       // a large item: what it needs, to 64
      {64, 1025, 1088},
      {4096, 20000, 20032},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadBuffer::GrownCapacity(c.capacity, c.needed), c.grown)
        << c.capacity << " needing " << c.needed;
  }
}

TEST(PayloadBufferTest, GrowthThroughLargeStrings) {
  PayloadBuffer buffer;
  const std::string big(5000, 'q');
  buffer.WriteString(big);
  EXPECT_EQ(buffer.capacity(), 5056u);  // max(128, 5004) to a multiple of 64
  // Both strings together need 2 * 5004 = 10008 bytes, which the page-based candidate already
  // covers, so the need does not raise it.
  buffer.WriteString(big);
  EXPECT_EQ(buffer.capacity(), 12224u);  // 10112 -> 12288 - 64
  PayloadReader reader(buffer);
  std::string first, second;
  EXPECT_TRUE(reader.ReadString(&first));
  EXPECT_TRUE(reader.ReadString(&second));
  EXPECT_EQ(first, big);
  EXPECT_EQ(second, big);
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST(PayloadBufferTest, EveryItemKindReadsBack) {
  PayloadBuffer buffer;
  buffer.WriteInt(-7);
  buffer.WriteUInt32(0xFFFFFFF0u);
  // Fourteen characters take two pad bytes, so the int64 after them reads correctly only if
  // ReadString skips the padding.
  buffer.WriteString("histogram.name");
  // Does not fit in 32 bits, so both halves of the item have to be right.
  buffer.WriteInt64(-5000000000);
  // The explicit length keeps the embedded zero byte; built from the literal alone, the view would
  // end after "a".
  buffer.WriteString(std::string_view("a\0b", 3));

  PayloadReader reader(buffer);
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  std::string text;
  ASSERT_TRUE(reader.ReadInt(&i32));
  EXPECT_EQ(i32, -7);
  ASSERT_TRUE(reader.ReadUInt32(&u32));
  EXPECT_EQ(u32, 0xFFFFFFF0u);
  ASSERT_TRUE(reader.ReadString(&text));
  EXPECT_EQ(text, "histogram.name");
  ASSERT_TRUE(reader.ReadInt64(&i64));
  EXPECT_EQ(i64, -5000000000);
  ASSERT_TRUE(reader.ReadString(&text));
  EXPECT_EQ(text, std::string("a\0b", 3));
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_FALSE(reader.ReadInt(&i32));
}

TEST(PayloadBufferTest, ReadsDoNotRealign) {
  PayloadBuffer buffer;
  // Written first, this becomes the low half of the int64 read below.
  buffer.WriteInt(0x55667788);
  buffer.WriteInt(0x11223344);
  buffer.WriteInt(9);
  PayloadReader reader(buffer);
  int64_t combined = 0;
  ASSERT_TRUE(reader.ReadInt64(&combined));
  EXPECT_EQ(combined, 0x1122334455667788);
  int32_t last = 0;
  ASSERT_TRUE(reader.ReadInt(&last));
  EXPECT_EQ(last, 9);
}

TEST(PayloadReaderTest, ShortReadMovesToTheEndForGood) {
  const uint8_t bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  // Six bytes hold one whole item and half of the next. The second read finds 2 bytes where it
  // needs 4, and the index jumps from 4 to 6.
  PayloadReader reader(bytes, 6);
  int32_t value = 0;
  EXPECT_TRUE(reader.ReadInt(&value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(reader.read_index(), 4u);
  value = 77;
  EXPECT_FALSE(reader.ReadInt(&value));
  EXPECT_EQ(value, 77);  // untouched
  EXPECT_EQ(reader.read_index(), 6u);
  EXPECT_EQ(reader.remaining(), 0u);
  int64_t wide = 0;
  EXPECT_FALSE(reader.ReadInt64(&wide));

  // An 8-byte read with 4 left fails and leaves nothing for a 4-byte one.
  PayloadReader second(bytes, 4);
  EXPECT_FALSE(second.ReadInt64(&wide));
  EXPECT_FALSE(second.ReadInt(&value));
}

TEST(PayloadReaderTest, MalformedStringsFail) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The cases fail at different points: the first at the sign check and "no length word" in
  // ReadInt. In the others Take is asked for the padded size: 12 bytes with 4 left, 4 with 3 left,
  // and 2147483648 with 4 left.
  const Case cases[] = {
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}},
      {"length past the end", {9, 0, 0, 0, 'a', 'b', 'c', 'd'}},
      {"padding missing", {3, 0, 0, 0, 'a', 'b', 'c'}},
      {"no length word", {3, 0}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c', 'd'}},
  };
  for (const Case& c : cases) {
    PayloadReader reader(c.bytes.data(), c.bytes.size());
    // A failed read must leave the output string alone, so it starts with text that none of the
    // cases contains.
    std::string text = "unchanged";
    EXPECT_FALSE(reader.ReadString(&text)) << c.what;
    EXPECT_EQ(text, "unchanged") << c.what;
    EXPECT_EQ(reader.remaining(), 0u) << c.what;
  }
}

TEST(PayloadBufferTest, CarriesNoAttachments) {
  // Reports its own destruction through the flag, which makes the release of the last reference
  // visible to the test.
  struct Attachment : PayloadAttachment {
    explicit Attachment(bool* destroyed) : destroyed(destroyed) {}
    ~Attachment() override { *destroyed = true; }
    bool* destroyed;
  };
  bool destroyed = false;
  PayloadBuffer buffer;
  EXPECT_FALSE(buffer.WriteAttachment(MakeRefCounted<Attachment>(&destroyed)));
  // The buffer dropped the only reference it was given.
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(buffer.HasAttachments());
  PayloadReader reader(buffer);
  RefPtr<PayloadAttachment> out;
  EXPECT_FALSE(buffer.ReadAttachment(&reader, &out));
  EXPECT_FALSE(out);
  EXPECT_EQ(buffer.payload_size(), 0u);
}

TEST(PayloadBufferTest, ViewReadsSomeoneElsesBytes) {
  PayloadBuffer source;
  source.WriteInt(5);
  source.WriteString("view");
  std::vector<uint8_t> copy = Bytes(source);
  // The block is now 4 header bytes, 12 payload bytes and 8 spare ones, so the view may write up
  // to payload byte 20.
  copy.resize(copy.size() + 8, 0xEE);  // room after the payload

  PayloadBuffer view(copy.data(), copy.size());
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(view.capacity(), PayloadBuffer::kViewCapacity);
  EXPECT_EQ(view.data(), copy.data());
  // The header's 12 is below the limit of 20, so it is taken as it stands and the spare bytes stay
  // out of the payload.
  EXPECT_EQ(view.payload_size(), 12u);
  PayloadReader reader(view);
  int32_t value = 0;
  std::string text;
  EXPECT_TRUE(reader.ReadInt(&value));
  EXPECT_TRUE(reader.ReadString(&text));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(text, "view");
  EXPECT_FALSE(reader.ReadInt(&value));

  // Writes that fit in the viewed bytes land there, header word included.
  view.WriteInt(6);
  // Brings the payload to exactly 20 bytes, the last write that this view can take.
  view.WriteInt(7);
  EXPECT_EQ(copy[0], 20);
  EXPECT_EQ(copy[4 + 12], 6);
  EXPECT_EQ(copy[4 + 16], 7);
}

TEST(PayloadBufferTest, ViewHeaderClaimingTooMuchIsCut) {
  // The header says 400 bytes; only 10 follow it: two whole items.
  std::vector<uint8_t> bytes = {144, 1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0};
  PayloadBuffer view(bytes.data(), bytes.size());
  EXPECT_EQ(view.payload_size(), 8u);
  PayloadReader reader(view);
  int64_t value = 0;
  // Consumes both whole items; the two stray bytes were cut off, so the next read finds nothing
  // left.
  EXPECT_TRUE(reader.ReadInt64(&value));
  EXPECT_FALSE(reader.ReadInt64(&value));
}

TEST(PayloadBufferDeathTest, ViewRefusesWritesPastItsEnd) {
  // Room for the header and two 4-byte items.
  std::vector<uint8_t> bytes(4 + 8, 0);
  EXPECT_DEATH(
      {
        PayloadBuffer view(bytes.data(), bytes.size());
        view.WriteInt(1);
        view.WriteInt(2);
        view.WriteInt(3);  // the ninth to twelfth bytes are not there
      },
      "write past the end of a viewed payload");
  // Nine characters need 4 + 12 = 16 bytes against a limit of 8; the check in BeginWrite stops
  // this before a byte is stored.
  EXPECT_DEATH(
      {
        PayloadBuffer view(bytes.data(), bytes.size());
        view.WriteString("123456789");
      },
      "write past the end of a viewed payload");
  // Nothing above ran in this process: the bytes are as they were.
  EXPECT_EQ(bytes, std::vector<uint8_t>(12, 0));
}

TEST(PayloadBufferDeathTest, ViewShorterThanAHeaderStops) {
  uint8_t bytes[3] = {};
  // The size check has to come before the header is loaded, since that load reads 4 bytes. The
  // pattern contains the text of the CHECK condition, so rewording the condition breaks this test.
  EXPECT_DEATH(PayloadBuffer(bytes, sizeof(bytes)), "Check failed: data && size >= kHeaderSize");
}

}  // namespace
}  // namespace base
