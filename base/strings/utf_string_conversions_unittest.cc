/*
 * Runs tables of input, expected output and expected verdict through both UTF conversions, then
 * covers long texts, plain copies and the fatal argument checks. Each table row goes through the
 * pointer form, which also returns the verdict, and through the view form, which returns just the
 * text.
 */
#include "base/strings/utf_string_conversions.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(UtfStringConversionsTest, Utf16ToUtf8) {
  struct Case {
    std::u16string units;
    std::string bytes;
    bool valid;
  };
  // 0xD83D 0xDE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. In the last
  // row the first 0xD800 has no partner and is replaced, while the second still pairs with 0xDC00
  // to give U+10000.
  const Case kCases[] = {
      {u"", "", true},
      {u"plain ascii", "plain ascii", true},
      {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", true},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", true},
      {{0xD800}, "\xEF\xBF\xBD", false},
      {{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {{u'a', 0xD800, u'b', 0xDFFF}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", false},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", true},
      {{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.units));
    // Old content shows that the output is replaced, not appended to, even by an empty input.
    std::string out = "stale";
    EXPECT_EQ(ConvertUtf16ToUtf8(c.units.data(), c.units.size(), &out),
              c.valid);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(ConvertUtf16ToUtf8(c.units), c.bytes);
  }
}

TEST(UtfStringConversionsTest, Utf8ToUtf16) {
  struct Case {
    std::string bytes;
    std::u16string units;
    bool valid;
  };
  // 80 may not follow E0, so E0 80 80 gives three replacements; E2 82 is a valid start cut short
  // and gives one. A literal is split before b because a hex escape would take that letter as
  // another digit.
  const Case kCases[] = {
      {"", u"", true},
      {"plain ascii", u"plain ascii", true},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, true},
      {"\xC3\x28", u"\uFFFD(", false},
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"\xE2\x82", u"\uFFFD", false},
      {"a\xFF" "b\xC3\xA9", u"a\uFFFDb\u00E9", false},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::u16string out = u"stale";
    EXPECT_EQ(ConvertUtf8ToUtf16(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                 c.bytes.size(), &out),
              c.valid);
    EXPECT_EQ(out, c.units);
    EXPECT_EQ(ConvertUtf8ToUtf16(c.bytes), c.units);
  }
}

// Long texts take the block scan; a non-ASCII unit anywhere must still be
// converted, not narrowed.
TEST(UtfStringConversionsTest, LongTextsRoundTrip) {
  for (size_t at : {0u, 7u, 128u, 255u, 299u}) {
    std::u16string text(300, u'x');
    text[at] = u'\u00E9';
    const std::string utf8 = ConvertUtf16ToUtf8(text);
    // 299 units of one byte and one of two bytes.
    EXPECT_EQ(utf8.size(), 301u);
    EXPECT_EQ(utf8.substr(at, 2), "\xC3\xA9");
    EXPECT_EQ(ConvertUtf8ToUtf16(utf8), text);
  }
}

TEST(UtfStringConversionsTest, WideAndNarrowCopies) {
  // The unpaired 0xD800 passes through unchanged: this copy does not validate.
  EXPECT_EQ(CopyWideToUtf16(L"a\u00E9\xD800"), std::u16string({u'a', 0xE9, 0xD800}));
  EXPECT_EQ(NarrowAsciiUtf16(u"ascii"), "ascii");
}

TEST(UtfStringConversionsDeathTest, NullViewWithLengthStops) {
  std::string out;
  EXPECT_DEATH(ConvertUtf16ToUtf8(nullptr, 3, &out), "Check failed");
  std::u16string out16;
  EXPECT_DEATH(ConvertUtf8ToUtf16(nullptr, 1, &out16), "Check failed");
  // The pointer is valid here, so it is the length alone that must stop the process.
  EXPECT_DEATH(ConvertUtf8ToUtf16(reinterpret_cast<const uint8_t*>("a"),
                                  static_cast<uint64_t>(-1), &out16),
               "Check failed");
  // Null and empty is a valid empty view.
  EXPECT_TRUE(ConvertUtf16ToUtf8(nullptr, 0, &out));
}

}  // namespace
}  // namespace base
