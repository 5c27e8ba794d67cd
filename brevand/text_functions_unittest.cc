/*
 * Tests of the bounded text functions, mostly as tables of inputs with the expected result beside
 * them. The copy and append cases run on a fresh Buffer, call the function with a capacity smaller
 * than the real array, then check the result, the text left behind and the sentinels after it. The
 * search tests compare pointers, so they check the position found and not just that there was a
 * match.
 */
#include "brevand/text_functions.h"

#include <string>

#include "gtest/gtest.h"

namespace brevand {
namespace {

// A buffer with sentinels after its capacity, so writes past it show.
struct Buffer {
  // `initial` may hold at most 31 units, since its terminator must also fit in the 32. Everything
  // after the terminator stays '#'.
  explicit Buffer(const wchar_t* initial) {
    for (wchar_t& unit : units) unit = L'#';
    size_t i = 0;
    for (; initial[i] != 0; ++i) units[i] = initial[i];
    units[i] = 0;
  }
  std::wstring Text() const { return std::wstring(units); }
  // True when no unit from `index` to the end of the array was changed. The caller passes the
  // first index that neither the initial text nor the capacity covers.
  bool SentinelsFrom(size_t index) const {
    for (size_t i = index; i < 32; ++i) {
      if (units[i] != L'#') return false;
    }
    return true;
  }
  wchar_t units[32];
};

TEST(BoundedLengthTest, StopsAtTheTerminatorOrOneShortOfTheCapacity) {
  struct Case {
    const wchar_t* text;
    size_t capacity;
    size_t length;
  } cases[] = {
      {nullptr, 10, 0}, {L"abc", 0, 0},  {L"abc", 1, 0}, {L"abc", 2, 1},
      {L"abc", 3, 2},   {L"abc", 4, 3},  {L"abc", 100, 3}, {L"", 10, 0},
  };
  for (const Case& c : cases) {
    // Capacity 3 on "abc" gives 2, because the last unit is kept for a terminator even when the
    // text has none there.
    EXPECT_EQ(BoundedLength(c.text, c.capacity), c.length)
        << "capacity " << c.capacity;
  }
}

TEST(BoundedCopyTest, CopiesWhatFitsWithItsTerminator) {
  struct Case {
    const wchar_t* source;
    size_t capacity;
    bool copied;
    const wchar_t* result;
  } cases[] = {
      {L"abc", 4, true, L"abc"},   // exact fit
      {L"abc", 10, true, L"abc"},
      {L"abc", 3, false, L""},     // the terminator does not fit
      {L"", 1, true, L""},
      {L"a", 1, false, L""},
      {nullptr, 5, false, L""},
  };
  for (const Case& c : cases) {
    Buffer buffer(L"old");
    EXPECT_EQ(BoundedCopy(buffer.units, c.capacity, c.source), c.copied)
        << "capacity " << c.capacity;
    EXPECT_EQ(buffer.Text(), c.result) << "capacity " << c.capacity;
    // The constructor's "old" and its terminator already take units 0 to 3, so sentinels start at
    // 4 even when the capacity is smaller.
    EXPECT_TRUE(buffer.SentinelsFrom(c.capacity < 4 ? 4 : c.capacity));
  }
  Buffer untouched(L"old");
  EXPECT_FALSE(BoundedCopy(untouched.units, 0, L"x"));
  EXPECT_EQ(untouched.Text(), L"old");
  EXPECT_FALSE(BoundedCopy(nullptr, 5, L"x"));
}

TEST(BoundedAppendTest, AppendsOrLeavesTheDestinationAsItWas) {
  struct Case {
    const wchar_t* initial;
    size_t capacity;
    const wchar_t* source;
    bool appended;
    const wchar_t* result;
  } cases[] = {
      {L"ab", 5, L"cd", true, L"abcd"},    // exact fit
      {L"ab", 4, L"cd", false, L"ab"},     // one unit short
      {L"ab", 10, L"", true, L"ab"},
      {L"", 3, L"xy", true, L"xy"},
      {L"abcdefgh", 9, L"i", false, L"abcdefgh"},  // full already
  };
  for (const Case& c : cases) {
    Buffer buffer(c.initial);
    // In the full case, 8 of 9 units are text and one remains: 'i' overwrites the terminator,
    // finds no room for its own, and the terminator has to come back.
    EXPECT_EQ(BoundedAppend(buffer.units, c.capacity, c.source), c.appended)
        << "capacity " << c.capacity << " source " << c.source;
    EXPECT_EQ(buffer.Text(), c.result);
    const size_t used = std::wstring(c.initial).size() + 1;
    // Sentinels start after the initial text or after the capacity, whichever reaches further.
    EXPECT_TRUE(buffer.SentinelsFrom(used > c.capacity ? used : c.capacity));
  }
  Buffer buffer(L"ab");
  EXPECT_FALSE(BoundedAppend(buffer.units, 0, L"x"));
  EXPECT_EQ(buffer.Text(), L"ab");
}

TEST(CaseFoldingTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(StartsWithNoCase(L"TarVix.7z", L"tarvix"));
  EXPECT_TRUE(StartsWithNoCase(L"SETUP.EXE", L"setup"));
  EXPECT_TRUE(StartsWithNoCase(L"anything", L""));
  EXPECT_FALSE(StartsWithNoCase(L"setu", L"setup"));
  EXPECT_FALSE(StartsWithNoCase(nullptr, L"a"));
  EXPECT_FALSE(StartsWithNoCase(L"a", nullptr));
  // U+00C9 and U+00E9 are a case pair outside A to Z: not folded.
  EXPECT_FALSE(StartsWithNoCase(L"\u00C9T\u00C9", L"\u00E9t\u00E9"));
  // '[' (0x5B) and '{' (0x7B) differ by 32 but are not letters.
  EXPECT_FALSE(StartsWithNoCase(L"[", L"{"));
  // '@' (0x40) and '`' (0x60) lie just below 'A' and 'a', so this pair checks the lower edge of
  // the folded range as '[' checks the upper.
  EXPECT_FALSE(StartsWithNoCase(L"@", L"`"));
}

TEST(FindNoCaseTest, FindsTheFirstMatch) {
  const wchar_t* text = L"my version 1, VERSION 2";
  // The lower-case word at 3 wins over the exact-case one at 14: position decides, not case.
  EXPECT_EQ(FindNoCase(text, L"VERSION"), text + 3);
  EXPECT_EQ(FindNoCase(text, L"2"), text + 22);
  EXPECT_EQ(FindNoCase(text, L""), text);
  EXPECT_EQ(FindNoCase(text, nullptr), text);
  // Both words match seven units and then meet a space where the needle has 's'.
  EXPECT_EQ(FindNoCase(text, L"versions"), nullptr);
  EXPECT_EQ(FindNoCase(L"", L"a"), nullptr);
  EXPECT_EQ(FindNoCase(nullptr, L"a"), nullptr);
  const wchar_t* path = L"C:\\App\\1.2.3\\setup.exe";
  EXPECT_EQ(FindNoCase(path, L"1.2.3"), path + 7);
}

TEST(AfterLastBackslashTest, LooksOnlyAtTheGivenLength) {
  const wchar_t* path = L"C:\\dir\\file.exe";
  EXPECT_EQ(AfterLastBackslash(path, 15), path + 7);
  EXPECT_EQ(AfterLastBackslash(path, 7), path + 7);  // the backslash itself
  // Six units end just before the backslash at index 6, so the one at index 2 counts.
  EXPECT_EQ(AfterLastBackslash(path, 6), path + 3);
  EXPECT_EQ(AfterLastBackslash(path, 2), path);
  EXPECT_EQ(AfterLastBackslash(path, 0), path);
  const wchar_t* name = L"file.exe";
  EXPECT_EQ(AfterLastBackslash(name, 8), name);
}

TEST(FillBytesTest, SetsExactlyCountBytes) {
  unsigned char bytes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // Starting at byte 1 leaves an unwritten byte before the range and two after it, so a write on
  // either side shows.
  FillBytes(bytes + 1, 0xAB, 5);
  const unsigned char expected[8] = {1, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 1, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;
}

}  // namespace
}  // namespace brevand
