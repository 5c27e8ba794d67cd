/*
 * Checks splitting at a set of characters, splitting at a whole separator, key-value parsing and
 * joining, mostly from tables of inputs and expected pieces. Both splitting tables use the same
 * row type. Rows for character sets run through the owning and the view form, which must agree,
 * and view results are copied into strings for the comparison. A separate test compares addresses
 * to show that views refer to the original text.
 */
#include "base/strings/string_split.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;

// One table row: the input, the options and the expected pieces. `separators` is a set of
// characters in one test and a single whole separator in the other.
struct SplitCase {
  const char* text;
  const char* separators;
  SplitWhitespace whitespace;
  SplitResult result;
  std::vector<std::string> pieces;
};

TEST(StringSplitTest, SplitAtAnySeparator) {
  // The "a,   ,b" rows show how the options combine: the blank piece is dropped only when trimming
  // has made it empty first. An empty text gives no pieces even when empty ones are kept, unlike
  // splitting at a whole separator.
  const SplitCase kCases[] = {
      {"", ",", SplitKeepWhitespace, SplitAllPieces, {}},
      {"", ",", SplitTrimWhitespace, SplitNonEmptyPieces, {}},
      {"a,,b", ",", SplitKeepWhitespace, SplitAllPieces, {"a", "", "b"}},
      {"a,,b", ",", SplitKeepWhitespace, SplitNonEmptyPieces, {"a", "b"}},
      {"a,b,", ",", SplitKeepWhitespace, SplitAllPieces, {"a", "b", ""}},
      {",", ",", SplitKeepWhitespace, SplitAllPieces, {"", ""}},
      {"a,   ,b", ",", SplitTrimWhitespace, SplitAllPieces, {"a", "", "b"}},
      {"a,   ,b", ",", SplitTrimWhitespace, SplitNonEmptyPieces, {"a", "b"}},
      {"a,   ,b", ",", SplitKeepWhitespace, SplitNonEmptyPieces,
       {"a", "   ", "b"}},
      {" a \t,\v\fb\r\n", ",", SplitTrimWhitespace, SplitAllPieces, {"a", "b"}},
      {"a;b,c", ",;", SplitKeepWhitespace, SplitAllPieces, {"a", "b", "c"}},
      {" a,b ", "", SplitKeepWhitespace, SplitAllPieces, {" a,b "}},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" at \"" + c.separators + "\"");
    EXPECT_THAT(SplitText(c.text, c.separators, c.whitespace, c.result),
                ElementsAreArray(c.pieces));
    const std::vector<std::string_view> views =
        SplitTextViews(c.text, c.separators, c.whitespace, c.result);
    EXPECT_THAT(std::vector<std::string>(views.begin(), views.end()),
                ElementsAreArray(c.pieces));
  }
}

TEST(StringSplitTest, SplitViewsPointIntoTheText) {
  // A named string, because the views need their text to stay alive through the checks.
  const std::string text = "ab, cd";
  const auto views =
      SplitTextViews(text, ",", SplitTrimWhitespace, SplitAllPieces);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].data(), text.data());
  // "cd" starts at offset 4, after "ab", the comma and the trimmed space.
  EXPECT_EQ(views[1].data(), text.data() + 4);
}

TEST(StringSplitTest, SplitAtWholeSeparator) {
  // Matches are taken from the left without overlap, so "a:::b" leaves its third colon in the
  // second piece. "abab" is two separators in a row, giving empty pieces before, between and after
  // them.
  const SplitCase kCases[] = {
      {"a::b:c", "::", SplitKeepWhitespace, SplitAllPieces, {"a", "b:c"}},
      {"a:::b", "::", SplitKeepWhitespace, SplitAllPieces, {"a", ":b"}},
      {"::a::", "::", SplitKeepWhitespace, SplitAllPieces, {"", "a", ""}},
      {"::a::", "::", SplitKeepWhitespace, SplitNonEmptyPieces, {"a"}},
      {"", "::", SplitKeepWhitespace, SplitAllPieces, {""}},
      {"", "::", SplitKeepWhitespace, SplitNonEmptyPieces, {}},
      {" a :: b ", "::", SplitTrimWhitespace, SplitAllPieces, {"a", "b"}},
      // An empty separator gives the whole text, untrimmed and kept.
      {" a b ", "", SplitTrimWhitespace, SplitNonEmptyPieces, {" a b "}},
      {"", "", SplitTrimWhitespace, SplitNonEmptyPieces, {""}},
      {"abab", "ab", SplitKeepWhitespace, SplitAllPieces, {"", "", ""}},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" at \"" + c.separators + "\"");
    const std::vector<std::string_view> views =
        SplitTextViewsBySeparator(c.text, c.separators, c.whitespace, c.result);
    EXPECT_THAT(std::vector<std::string>(views.begin(), views.end()),
                ElementsAreArray(c.pieces));
  }
}

TEST(StringSplitTest, KeyValuePairs) {
  struct Case {
    const char* text;
    bool result;
    KeyValuePairs pairs;
  };
  // A run of "=" counts as one separator only directly after the key; in "a=b=c" the later one
  // stays in the value. A missing key is accepted, a missing value is not.
  const Case kCases[] = {
      {"a=b", true, {{"a", "b"}}},
      {"a==b", true, {{"a", "b"}}},
      {"a=b=c", true, {{"a", "b=c"}}},
      {"a==b=c", true, {{"a", "b=c"}}},
      {"=b", true, {{"", "b"}}},
      {"a=", false, {{"a", ""}}},
      {"a==", false, {{"a", ""}}},
      {"ab", false, {{"", ""}}},
      {" a=1 , b=2 ", true, {{"a", "1"}, {"b", "2"}}},
      // A malformed piece keeps its place; later pieces still count.
      {"x,a=1,,b", false, {{"", ""}, {"a", "1"}, {"", ""}}},
      {"", true, {}},
      {" , ", true, {}},
      // The value keeps inner spaces; the key is not trimmed on its own.
      {"k =v w", true, {{"k ", "v w"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts filled, so appending to the old contents instead of replacing them would fail every
    // row.
    KeyValuePairs pairs = {{"stale", "stale"}};
    EXPECT_EQ(SplitKeyValuePairs(c.text, '=', ',', &pairs), c.result);
    EXPECT_EQ(pairs, c.pairs);
  }
}

TEST(StringSplitTest, JoinStrings) {
  EXPECT_EQ(JoinStrings({}, ","), "");
  EXPECT_EQ(JoinStrings({"a"}, ","), "a");
  // An empty part still gets a separator on each side.
  EXPECT_EQ(JoinStrings({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(JoinStrings({"x", "y"}, ""), "xy");
}

}  // namespace
}  // namespace base
