/*
 * Exercises the ASCII scans, case folding, affix tests, trimming, collapsing, bounded copying and
 * unit replacement with literal tables and position sweeps. The tables run in loops under
 * SCOPED_TRACE, so a failed expectation names its input. The two ASCII sweeps put one bad value at
 * a time into an otherwise plain buffer and restore it before moving on. Each test builds its own
 * buffers and strings, so the order of the tests does not matter.
 */
#include "base/strings/string_util.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringUtilTest, LowerAsciiChangesOnlyAToZ) {
  // The input holds the neighbours of both letter ranges: '@' and '[' around A to Z, '`' and '{'
  // around a to z. A fold range one too wide would turn '@' into '`' or '[' into '{'.
  EXPECT_EQ(LowerAscii("AbZ@[`{09"), "abz@[`{09");
  // Bytes of non-ASCII characters are kept as they are.
  EXPECT_EQ(LowerAscii("\xC3\x80X"), "\xC3\x80x");
  EXPECT_EQ(LowerAscii(""), "");
}

// A high bit at every position and alignment must be seen, whatever part of
// the scan (leading bytes, blocks, words, trailing bytes) covers it.
TEST(StringUtilTest, IsAsciiTextSeesEveryPosition) {
  // The 8 spare bytes leave room for the largest offset, 7, before a text of 300 bytes. The
  // alignment makes `offset` the true distance of the text from an 8-byte boundary.
  alignas(8) char buffer[300 + 8];
  for (size_t offset = 0; offset < 8; ++offset) {
    // The lengths lie at and next to 8 and 128, so a scan working in steps of those sizes meets
    // both an exact fit and a remainder.
    for (size_t length : {0u, 1u, 7u, 8u, 127u, 128u, 129u, 200u, 300u}) {
      char* text = buffer + offset;
      std::memset(text, 'a', length);
      // The plain text has to pass first; otherwise the failures expected below would prove
      // nothing about the planted byte.
      ASSERT_TRUE(IsAsciiText(std::string_view(text, length)));
      for (size_t i = 0; i < length; ++i) {
        // 0x80 is the smallest value that is not ASCII and 0x7F, tried next, the largest that is,
        // so the limit is tested from both sides.
        text[i] = '\x80';
        EXPECT_FALSE(IsAsciiText(std::string_view(text, length)))
            << "offset " << offset << " length " << length << " at " << i;
        text[i] = '\x7F';
        EXPECT_TRUE(IsAsciiText(std::string_view(text, length)));
        // Restoring the byte keeps the next position the only one that can decide the result.
        text[i] = 'a';
      }
    }
  }
}

TEST(StringUtilTest, IsAsciiText16SeesEveryUnitBit) {
  // Four units fill 8 bytes, so offsets 0 to 3 cover each alignment a 16-bit unit can have within
  // an 8-byte word.
  alignas(8) char16_t buffer[150 + 4];
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t length : {0u, 3u, 4u, 63u, 64u, 65u, 150u}) {
      char16_t* text = buffer + offset;
      for (size_t i = 0; i < length; ++i) text[i] = u'a';
      ASSERT_TRUE(IsAsciiText(std::u16string_view(text, length)));
      for (size_t i = 0; i < length; ++i) {
        // 0x0080 sets the top bit of the low byte, while 0x0100 and 0x8000 have a low byte of
        // zero. A scan that looked at low bytes alone would miss the last two.
        for (char16_t bad : {u'\u0080', u'\u0100', u'\u8000'}) {
          text[i] = bad;
          EXPECT_FALSE(IsAsciiText(std::u16string_view(text, length)))
              << "offset " << offset << " length " << length << " at " << i;
        }
        text[i] = u'a';
      }
    }
  }
}

TEST(StringUtilTest, PrefixAndSuffix) {
  // One affix is tried at both ends of the text under the same mode, so each row gives two
  // expected results.
  struct Case {
    const char* text;
    const char* affix;
    CaseMode mode;
    bool prefix;
    bool suffix;
  };
  const Case kCases[] = {
      {"abc", "", kCaseSensitive, true, true},
      {"abc", "abc", kCaseSensitive, true, true},
      {"abc", "abcd", kCaseSensitive, false, false},
      {"abc", "ab", kCaseSensitive, true, false},
      {"abc", "bc", kCaseSensitive, false, true},
      {"AbC", "aB", kCaseSensitive, false, false},
      {"AbC", "aB", kAsciiCaseInsensitive, true, false},
      {"AbC", "Bc", kAsciiCaseInsensitive, false, true},
      // Only A to Z fold.
      {"@x", "`X", kAsciiCaseInsensitive, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.affix);
    EXPECT_EQ(HasPrefix(c.text, c.affix, c.mode), c.prefix);
    EXPECT_EQ(HasSuffix(c.text, c.affix, c.mode), c.suffix);
  }
}

TEST(StringUtilTest, HexDigitValue) {
  // The position of each digit in the string is its value, which lets the loop index serve as the
  // expected result.
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), i);
    // std::toupper leaves 0 to 9 unchanged, so this line adds coverage for A to F only.
    EXPECT_EQ(HexDigitValue(static_cast<char>(std::toupper(digits[i]))), i);
    EXPECT_TRUE(IsHexDigit(digits[i]));
  }
  // 'g' and 'G' come right after the letter ranges and '/' right before '0', so a range one too
  // wide fails here.
  EXPECT_FALSE(IsHexDigit('g'));
  EXPECT_FALSE(IsHexDigit('G'));
  EXPECT_FALSE(IsHexDigit('/'));
}

TEST(StringUtilTest, TrimCharacters) {
  struct Case {
    const char* text;
    const char* set;
    TrimPositions positions;
    const char* expected;
  };
  // In "xyyx" every character is in the set, so with both ends named the first trim already uses
  // up the text and the second must cope with nothing left. Positions 0 names no end and leaves
  // the text whole.
  const Case kCases[] = {
      {"xxaxbxx", "x", kTrimLeading, "axbxx"},
      {"xxaxbxx", "x", kTrimTrailing, "xxaxb"},
      {"xxaxbxx", "x", kTrimLeading | kTrimTrailing, "axb"},
      {"xyyx", "xy", kTrimLeading, ""},
      {"xyyx", "xy", kTrimTrailing, ""},
      {"xyyx", "xy", kTrimLeading | kTrimTrailing, ""},
      {"  a  ", "", kTrimLeading | kTrimTrailing, "  a  "},
      {"  a  ", " ", 0, "  a  "},
      {"", " ", kTrimLeading | kTrimTrailing, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimCharacters(c.text, c.set, c.positions), c.expected);
  }
  EXPECT_EQ(TrimCharacters(u"{-a-}", u"{}-", kTrimLeading | kTrimTrailing),
            u"a");
}

TEST(StringUtilTest, TrimUnicodeWhitespace) {
  // Every unit of the set is trimmed; unit 0 and other spaces are not.
  std::u16string all(kUnicodeWhitespace16);
  EXPECT_EQ(kUnicodeWhitespace16.size(), 25u);
  // Each side is a run of the whole set, so a single unit that was not recognised would stop the
  // trim early and leave a longer result.
  EXPECT_EQ(TrimUnicodeWhitespace(all + u"a" + all, kTrimLeading), u"a" + all);
  EXPECT_EQ(TrimUnicodeWhitespace(all + u"a" + all, kTrimTrailing), all + u"a");
  // The explicit length 3 is needed because a string built from the bare literal would end at its
  // first zero unit.
  EXPECT_EQ(TrimUnicodeWhitespace(std::u16string(u"\0a\0", 3),
                                  kTrimLeading | kTrimTrailing),
            std::u16string(u"\0a\0", 3));
  EXPECT_EQ(TrimUnicodeWhitespace(u"\u200Ba\u180E", kTrimLeading | kTrimTrailing),
            u"\u200Ba\u180E");
}

TEST(StringUtilTest, CollapseUnicodeWhitespace) {
  struct Case {
    std::u16string_view text;
    bool trim_line_breaks;
    std::u16string_view expected;
  };
  // In the row with U+3000, the runs at both ends vanish, while the tab and U+3000 between the
  // letters hold no line break and become one space: "a b". In "a b\r\nc d" the middle run does
  // hold one, so b and c are joined.
  const Case kCases[] = {
      {u"a \n b", true, u"ab"},
      {u"a \n b", false, u"a b"},
      {u"  a  ", true, u"a"},
      {u"  a  ", false, u"a"},
      {u"\r\na\t\u3000b\n", true, u"a b"},
      {u"a\u2028\u00A0b", false, u"a b"},
      {u"a b\r\nc d", true, u"a bc d"},
      {u"one\ttwo  three", true, u"one two three"},
      {u"", true, u""},
      {u" \n ", false, u""},
      // A line break in the first run already trimmed does not eat text.
      {u"a\n\nb", true, u"ab"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    EXPECT_EQ(CollapseUnicodeWhitespace(c.text, c.trim_line_breaks),
              c.expected);
  }
}

TEST(StringUtilTest, CopyTruncated) {
  struct Case {
    const char* source;
    uint64_t size;
    const char* copied;  // what the destination holds
    uint64_t result;
  };
  // The result is the length of the source, not of the copy, so a result of at least `size` means
  // the text was cut. "abcd" with size 4 is the boundary: three characters and the zero fit, and 4
  // is returned.
  const Case kCases[] = {
      {"0123456789", 4, "012", 10},
      {"ab", 4, "ab", 2},
      {"abc", 4, "abc", 3},
      {"abcd", 4, "abc", 4},
      {"", 4, "", 0},
      {"abc", 1, "", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    // The buffer is larger than any size in the table, and the '#' fill makes a write past the
    // given size visible.
    char destination[8];
    std::memset(destination, '#', sizeof(destination));
    EXPECT_EQ(CopyTruncated(destination, c.source, c.size), c.result);
    // The comparison reads up to the terminating zero, so it depends on the copy having written
    // one.
    EXPECT_STREQ(destination, c.copied);
    // Nothing past the destination size is touched.
    for (size_t i = static_cast<size_t>(c.size); i < sizeof(destination); ++i) {
      // Only places from `size` on are checked. For "ab" with size 4, index 3 lies after the
      // terminator but within the size, and is left open.
      EXPECT_EQ(destination[i], '#');
    }
  }
  char untouched = '#';
  EXPECT_EQ(CopyTruncated(&untouched, "abc", 0), 3u);
  EXPECT_EQ(untouched, '#');
}

TEST(StringUtilTest, ReplaceCharacters16) {
  struct Case {
    std::u16string_view input;
    std::u16string_view set;
    std::u16string_view replacement;
    std::u16string_view expected;
    bool result;
  };
  // The rows cover shrinking, equal and growing replacements. In "-a--b-" four of the six units
  // become three units each, giving 4 * 3 + 2 = 14.
  const Case kCases[] = {
      {u"{01234567-89AB-CDEF-0123-456789ABCDEF}", u"{}-", u"",
       u"0123456789ABCDEF0123456789ABCDEF", true},
      {u"abc", u"xyz", u"", u"abc", false},
      {u"a-b-c", u"-", u"+", u"a+b+c", true},
      {u"-a--b-", u"-", u"<=>", u"<=>a<=><=>b<=>", true},
      {u"-", u"-", u"ab", u"ab", true},
      {u"xax", u"x", u"", u"a", true},
      {u"", u"x", u"yy", u"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.input)));
    // A fresh output, and outputs with spare room for growing in place.
    for (size_t reserve : {0u, 64u}) {
      // The old content must not show up in the result, even when nothing matches or the input is
      // empty.
      std::u16string out = u"stale";
      out.reserve(reserve);
      EXPECT_EQ(ReplaceCharacters16(c.input, c.set, c.replacement, &out),
                c.result);
      EXPECT_EQ(out, c.expected);
    }
    // The output given as the input is replaced in place.
    for (size_t reserve : {0u, 64u}) {
      // `text` is both the source view and the output here, so the view points into the very
      // buffer being rewritten. Reserving 64 units leaves room for every expected result in the
      // table.
      std::u16string text(c.input);
      text.reserve(reserve);
      EXPECT_EQ(ReplaceCharacters16(text, c.set, c.replacement, &text),
                c.result);
      EXPECT_EQ(text, c.expected);
    }
  }
}

TEST(StringUtilTest, ReplaceFirstMatchOnly) {
  std::u16string text = u"a-b-c";
  // This mode is reached through the internal engine, and the replacement is longer than the
  // match, so the tail "b-c" has to move while its own dash stays.
  EXPECT_TRUE(internal::ReplaceCharactersInPlace(
      &text, u"-", u"==", internal::ReplaceMode::kFirstMatchOnly));
  EXPECT_EQ(text, u"a==b-c");
  EXPECT_FALSE(internal::ReplaceCharactersInPlace(
      &text, u"x", u"", internal::ReplaceMode::kFirstMatchOnly));
}

}  // namespace
}  // namespace base
