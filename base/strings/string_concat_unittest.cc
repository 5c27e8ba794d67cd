/*
 * Checks that 8-bit and 16-bit pieces are joined in the order given, that appending nothing but
 * empty pieces leaves the destination's buffer where it was, and that a piece viewing the area
 * about to be written ends the process.
 */
#include "base/strings/string_concat.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringConcatTest, ConcatenatesInOrder) {
  EXPECT_EQ(ConcatStrings({"ab", "", "c", std::string("de")}), "abcde");
  EXPECT_EQ(ConcatStrings({}), "");
  // A named vector converts to the span overload; the braced literals take the initializer_list
  // one.
  const std::vector<std::string_view> pieces = {"x", "y"};
  EXPECT_EQ(ConcatStrings(pieces), "xy");
  EXPECT_EQ(ConcatStrings16({u"\\\\.\\pipe\\", u"vyro.", u"12"}),
            u"\\\\.\\pipe\\vyro.12");
}

TEST(StringConcatTest, AppendsOnceOrNotAtAll) {
  std::string out = "head";
  const char* before = out.data();
  AppendStrings(&out, {"", "", ""});
  EXPECT_EQ(out, "head");
  EXPECT_EQ(out.data(), before);

  AppendStrings(&out, {"", "abc", ""});
  EXPECT_EQ(out, "headabc");

  std::u16string out16 = u"h";
  AppendStrings16(&out16, {u"", u"i", u"!"});
  EXPECT_EQ(out16, u"hi!");
}

TEST(StringConcatDeathTest, PieceInsideTheWrittenPlaceStops) {
  EXPECT_DEATH(
      {
        std::string out = "abc";
        out.reserve(64);
        // A view of the room the append is about to fill.
        AppendStrings(&out, {std::string_view(out.data() + 3, 2)});
      },
      "Check failed");
}

}  // namespace
}  // namespace base
