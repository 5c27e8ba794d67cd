/*
 * Checks the wire format from both sides. The writer tests compare output with hand-computed bytes
 * or read it back through ProtoDecoder, and the decoder tests feed it written, damaged and
 * redundantly encoded messages. Bytes builds the literal byte strings they compare or decode.
 */
#include "base/trace_event/tracing/proto_writer.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/trace_event/tracing/proto_decoder.h"
#include "gtest/gtest.h"

namespace base::tracing {
namespace {

// Takes a list of numbers so that zero bytes are kept; a plain C string would end at the first
// one.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The values sit on both sides of the points where a varint grows: 127 is the last to fit seven
// bits and 16383 the last to fit fourteen. The 64-bit maximum needs ten bytes, the last carrying a
// single bit.
TEST(ProtoWriterTest, VarIntsTakeTheirShortestForm) {
  struct Case {
    uint64_t value;
    std::string encoded;  // after the tag byte 0x08 (field 1, varint)
  } cases[] = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xAC, 0x02})},
      {16383, Bytes({0xFF, 0x7F})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {std::numeric_limits<uint64_t>::max(),
       Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    ProtoWriter writer;
    writer.AppendVarInt(1, c.value);
    EXPECT_EQ(writer.data(), Bytes({0x08}) + c.encoded) << c.value;
  }
}

TEST(ProtoWriterTest, TagsAndFixedAndSignedValues) {
  ProtoWriter writer;
  writer.AppendSignedVarInt(2, -1);
  writer.AppendFixed64(47, 0x0102030405060708);
  writer.AppendFixed32(3, 0xA1B2C3D4);
  writer.AppendString(23, "ab");
  writer.AppendVarInt(kMaxFieldNumber, 5);
  // The other tags follow the same rule: field 2 varint is 2 << 3 = 0x10, field 3 fixed32 is 3 <<
  // 3 | 5 = 0x1D, and field 23 length-delimited is 186 = 0xBA 0x01. The largest field number gives
  // 0xFFFFFFF8, which takes five bytes. Fixed values appear lowest byte first.
  EXPECT_EQ(writer.data(),
            Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                   // field 47, fixed64: tag 47 << 3 | 1 = 377 = 0xF9 0x02
                   0xF9, 0x02, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                   0x1D, 0xD4, 0xC3, 0xB2, 0xA1,
                   0xBA, 0x01, 0x02, 'a', 'b',
                   0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x05}));
}

TEST(ProtoWriterTest, NestedMessagesGetTheirLengthInFront) {
  // Contents of 127 and 128 bytes need one and two length bytes.
  for (size_t size : {size_t{0}, size_t{127}, size_t{128}, size_t{20000}}) {
    ProtoWriter writer;
    writer.AppendVarInt(1, 7);
    const size_t outer = writer.BeginNested(11);
    const size_t inner = writer.BeginNested(4);
    writer.AppendString(6, std::string(size, 'x'));
    writer.EndNested(inner);
    // Written after the inner message closes, so the outer length must also count the length bytes
    // inserted for the inner one.
    writer.AppendVarInt(9, 3);
    writer.EndNested(outer);
    writer.AppendVarInt(2, 1);
    EXPECT_EQ(writer.open_nested(), 0);

    ProtoDecoder decoder(writer.data());
    ProtoField field;
    // At the top level only fields 1, 11 and 2 are seen; a wrong outer length would make the
    // decoder land in the wrong place for field 2.
    ASSERT_TRUE(decoder.Next(&field));
    EXPECT_EQ(field.number, 1u);
    EXPECT_EQ(field.int_value, 7u);
    ASSERT_TRUE(decoder.Next(&field));
    ASSERT_EQ(field.number, 11u);
    const std::string_view event = field.bytes;
    ASSERT_TRUE(decoder.Next(&field));
    EXPECT_EQ(field.number, 2u);
    EXPECT_FALSE(decoder.Next(&field));
    EXPECT_FALSE(decoder.malformed());

    auto annotation = ProtoDecoder::FindField(event, 4);
    ASSERT_TRUE(annotation);
    auto text = ProtoDecoder::FindField(annotation->bytes, 6);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->bytes, std::string(size, 'x'));
    // Found only if the inner message's length is right, as the search has to step over that
    // message first.
    EXPECT_EQ(ProtoDecoder::FindField(event, 9)->int_value, 3u);
  }
}

TEST(ProtoDecoderTest, ReadsBackEveryWireType) {
  ProtoWriter writer;
  // Bit 63 alone is set, so the value depends on the tenth varint byte.
  writer.AppendVarInt(1, 1ull << 63);
  writer.AppendSignedVarInt(2, std::numeric_limits<int64_t>::min());
  writer.AppendDouble(3, -2.5);
  writer.AppendFixed32(4, 0xFFFFFFFF);
  writer.AppendBytes(5, "\0\1", 2);
  // The size is passed explicitly because the content begins with a zero byte.
  writer.AppendBool(6, true);

  ProtoDecoder decoder(writer.data());
  ProtoField field;
  ASSERT_TRUE(decoder.Next(&field));
  EXPECT_EQ(field.type, WireType::kVarInt);
  EXPECT_EQ(field.int_value, 1ull << 63);
  ASSERT_TRUE(decoder.Next(&field));
  EXPECT_EQ(field.as_int64(), std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(decoder.Next(&field));
  EXPECT_EQ(field.type, WireType::kFixed64);
  EXPECT_EQ(field.as_double(), -2.5);
  ASSERT_TRUE(decoder.Next(&field));
  EXPECT_EQ(field.type, WireType::kFixed32);
  // A fixed32 is zero-extended: the upper half of int_value stays 0 even with the top bit set.
  EXPECT_EQ(field.int_value, 0xFFFFFFFFu);
  ASSERT_TRUE(decoder.Next(&field));
  EXPECT_EQ(field.bytes, std::string_view("\0\1", 2));
  ASSERT_TRUE(decoder.Next(&field));
  EXPECT_TRUE(field.as_bool());
  EXPECT_FALSE(decoder.Next(&field));
  EXPECT_FALSE(decoder.malformed());
}

TEST(ProtoDecoderTest, MalformedInputStopsWithoutReadingPastTheEnd) {
  // Each entry breaks one rule. In "huge length", for example, tag 0x12 is field 2,
  // length-delimited, and the length decodes to 4294967295 with a single byte left. Tags 0x0B,
  // 0x0C and 0x0E are field 1 with wire types 3, 4 and 6.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated tag", Bytes({0x80})},
      {"truncated varint value", Bytes({0x08, 0x80, 0x80})},
      {"varint of eleven bytes",
       Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {"tenth varint byte above bit 63",
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})},
      {"length past the end", Bytes({0x12, 0x05, 'a', 'b'})},
      {"huge length", Bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'})},
      {"truncated fixed64", Bytes({0x09, 1, 2, 3, 4, 5, 6, 7})},
      {"truncated fixed32", Bytes({0x0D, 1, 2, 3})},
      {"group start", Bytes({0x0B})},
      {"group end", Bytes({0x0C})},
      {"wire type 6", Bytes({0x0E, 0x00})},
      {"field number 0", Bytes({0x00, 0x01})},
  };
  for (const Case& c : cases) {
    // A field before the bad one is still read.
    const std::string message = Bytes({0x08, 0x2A}) + c.bytes;
    ProtoDecoder decoder(message);
    ProtoField field;
    // The prefix 0x08 0x2A is field 1 holding 42, so the first read succeeds before the bad bytes
    // are reached.
    ASSERT_TRUE(decoder.Next(&field)) << c.what;
    EXPECT_EQ(field.int_value, 42u) << c.what;
    EXPECT_FALSE(decoder.Next(&field)) << c.what;
    EXPECT_TRUE(decoder.malformed()) << c.what;
    // A second call must fail as well: the error is permanent, and decoding does not resume after
    // the bad field.
    EXPECT_FALSE(decoder.Next(&field)) << c.what;
    EXPECT_FALSE(ProtoDecoder::IsWellFormed(message)) << c.what;
  }
}

// ProtoWriter never produces these forms, but the decoder takes them: 0x85 0x80 0x00 is 5 followed
// by two groups of zero bits, and 0x81 0x00 is length 1.
TEST(ProtoDecoderTest, AcceptsRedundantVarIntBytes) {
  // 5 written in three bytes, and a length written in two.
  const std::string message = Bytes({0x08, 0x85, 0x80, 0x00, 0x12, 0x81, 0x00, 'z'});
  ProtoDecoder decoder(message);
  ProtoField field;
  ASSERT_TRUE(decoder.Next(&field));
  EXPECT_EQ(field.int_value, 5u);
  ASSERT_TRUE(decoder.Next(&field));
  EXPECT_EQ(field.bytes, "z");
  EXPECT_FALSE(decoder.Next(&field));
  EXPECT_FALSE(decoder.malformed());
}

}  // namespace
}  // namespace base::tracing
