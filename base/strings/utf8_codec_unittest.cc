/*
 * Checks the UTF-8 reader and writer against hand-written byte sequences, then against each other
 * over all scalar values. A shared walker records the code point and length of each sequence, so
 * the tables fix both the value and the place where decoding resumes after malformed input. The
 * tables are needed beside the round trip, which could not see a mistake made alike in both
 * directions.
 */
#include "base/strings/utf8_codec.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// (code point, bytes consumed) for each sequence of `bytes`, walking the way
// callers do: decode, then step past the last byte consumed.
std::vector<std::pair<int32_t, int>> DecodeAll(const std::string& bytes) {
  std::vector<std::pair<int32_t, int>> result;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The decoder moves `i` to the last byte it consumed, and the loop's own increment then steps to
  // the next sequence.
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    const uint64_t start = i;
    int32_t code_point = 0;
    const bool valid = DecodeUtf8Sequence(data, bytes.size(), &i, &code_point);
    // The return value and the -1 marker are two reports of the same fact and must agree for each
    // sequence.
    EXPECT_EQ(valid, code_point != -1);
    // `i` is the last byte consumed, not one past it, hence the + 1: a three-byte sequence at 0
    // leaves `i` at 2.
    result.emplace_back(code_point, static_cast<int>(i - start + 1));
  }
  return result;
}

TEST(Utf8CodecTest, DecodesSequences) {
  using Seq = std::vector<std::pair<int32_t, int>>;
  // For ED A0 80 the second byte is refused, so the lead is consumed alone, and A0 and 80 then
  // fail as leads: three errors of one byte. For E2 82 41 the byte 82 is accepted before the
  // failure, giving one error of two bytes, and 41 is read afresh.
  const std::pair<std::string, Seq> kCases[] = {
      {std::string("\0", 1), {{0, 1}}},
      {"A\x7F", {{0x41, 1}, {0x7F, 1}}},
      {"\xC2\x80", {{0x80, 2}}},
      {"\xC3\xA9", {{0xE9, 2}}},
      {"\xDF\xBF", {{0x7FF, 2}}},
      {"\xE0\xA0\x80", {{0x800, 3}}},
      {"\xE2\x82\xAC", {{0x20AC, 3}}},
      {"\xED\x9F\xBF", {{0xD7FF, 3}}},
      {"\xEE\x80\x80", {{0xE000, 3}}},
      {"\xEF\xBF\xBF", {{0xFFFF, 3}}},
      {"\xF0\x90\x80\x80", {{0x10000, 4}}},
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
      // Overlong forms, surrogates and values past U+10FFFF.
      {"\xC0\x80", {{-1, 1}, {-1, 1}}},
      {"\xC1\xBF", {{-1, 1}, {-1, 1}}},
      {"\xE0\x80\x80", {{-1, 1}, {-1, 1}, {-1, 1}}},
      {"\xE0\x9F\xBF", {{-1, 1}, {-1, 1}, {-1, 1}}},
      {"\xED\xA0\x80", {{-1, 1}, {-1, 1}, {-1, 1}}},
      {"\xF0\x8F\xBF\xBF", {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}},
      {"\xF4\x90\x80\x80", {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}},
      {"\xF5\x80", {{-1, 1}, {-1, 1}}},
      {"\xFF", {{-1, 1}}},
      {"\x80", {{-1, 1}}},
      // A bad or missing trail byte: the lead and the accepted trail bytes.
      {"\xC3\x28", {{-1, 1}, {0x28, 1}}},
      {"\xC3", {{-1, 1}}},
      {"\xE2\x82", {{-1, 2}}},
      {"\xE2\x82\x41", {{-1, 2}, {0x41, 1}}},
      {"\xF0\x9F\x98", {{-1, 3}}},
      {"\xF0\x9F\x98\xC3\xA9", {{-1, 3}, {0xE9, 2}}},
  };
  for (const auto& [bytes, expected] : kCases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(DecodeAll(bytes), expected);
  }
}

TEST(Utf8CodecTest, AppendsEncodings) {
  // The values lie on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000.
  const std::pair<int32_t, std::string> kCases[] = {
      {0, std::string("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code_point, bytes] : kCases) {
    // The leading "x" shows that the bytes are appended, and that the returned count leaves out
    // what was there before.
    std::string out = "x";
    EXPECT_EQ(AppendUtf8(code_point, &out), bytes.size());
    EXPECT_EQ(out, "x" + bytes);
  }
}

// Every scalar value survives the round trip with its exact length.
TEST(Utf8CodecTest, EveryScalarValueRoundTrips) {
  std::string bytes;
  for (int32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are skipped because the writer would encode them unchecked and the reader refuses
    // them. 0xE000 itself is still tested in this same pass.
    if (c == 0xD800) c = 0xE000;
    bytes.clear();
    const uint64_t length = AppendUtf8(c, &bytes);
    ASSERT_EQ(length, bytes.size());
    uint64_t index = 0;
    // -2 is neither a code point nor the error marker, so a result left unwritten would be
    // noticed.
    int32_t decoded = -2;
    ASSERT_TRUE(DecodeUtf8Sequence(reinterpret_cast<const uint8_t*>(bytes.data()),
                                   bytes.size(), &index, &decoded));
    ASSERT_EQ(decoded, c);
    ASSERT_EQ(index + 1, length);
  }
}

}  // namespace
}  // namespace base
