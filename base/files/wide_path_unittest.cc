/*
 * Checks WidePath's cutting, splitting, stripping and narrowing, with tables of input and expected
 * text for the separator rules.
 */
#include "base/files/wide_path.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(WidePathTest, ConstructionCutsAtZero) {
  // The explicit length carries the 0 and the c into the view; a bare literal would end at the 0.
  EXPECT_EQ(WidePath(std::u16string_view(u"ab\0c", 4)).value(), u"ab");
  EXPECT_EQ(WidePath(std::u16string_view(u"\0x", 2)).value(), u"");
  EXPECT_EQ(WidePath(u"plain").value(), u"plain");
}

TEST(WidePathTest, LastComponent) {
  const std::pair<std::u16string_view, std::u16string_view> kCases[] = {
      {u"C:\\dir\\file.txt", u"file.txt"},
      {u"C:\\dir\\", u"dir"},
      {u"C:/dir//", u"dir"},
      {u"C:file", u"file"},
      {u"C:\\", u"\\"},
      {u"C:", u""},
      {u"file", u"file"},
      {u"", u""},
      {u"\\\\server\\share", u"share"},
      {u"\\", u"\\"},
      {u"\\\\", u"\\\\"},
      {u"a/b\\c", u"c"},
      // "1:" is no drive letter.
      {u"1:x", u"1:x"},
  };
  for (const auto& [path, last] : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(path)));
    EXPECT_EQ(WidePath(path).LastComponent().value(), last);
  }
}

TEST(WidePathTest, StripTrailingSeparators) {
  // Three backslashes shrink to one because last_removed_at is 3, start + 2, at length 2; exactly
  // two arrive there with 0 and stay.
  const std::pair<std::u16string_view, std::u16string_view> kCases[] = {
      {u"\\\\", u"\\\\"},
      {u"\\\\\\", u"\\"},
      {u"////", u"/"},
      {u"\\", u"\\"},
      {u"a\\\\", u"a"},
      {u"C:\\", u"C:\\"},
      {u"C:\\\\", u"C:\\\\"},
      {u"C:\\\\\\", u"C:\\"},
      {u"C:\\dir\\", u"C:\\dir"},
      {u"C:", u"C:"},
      {u"", u""},
  };
  for (const auto& [path, stripped] : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(path)));
    WidePath wide_path(path);
    wide_path.StripTrailingSeparators();
    EXPECT_EQ(wide_path.value(), stripped);
  }
}

TEST(WidePathTest, NarrowForms) {
  const WidePath accented(u"C:\\caf\u00E9");
  EXPECT_EQ(accented.AsciiOrEmpty(), "");
  EXPECT_EQ(accented.AsUtf8(), "C:\\caf\xC3\xA9");
  EXPECT_EQ(WidePath(u"C:\\x").AsciiOrEmpty(), "C:\\x");
  // The closing 0 ends the text; the unpaired 0xD800 becomes U+FFFD, bytes EF BF BD.
  const char16_t lone[] = {u'a', 0xD800, 0};
  EXPECT_EQ(WidePath(lone).AsUtf8(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
