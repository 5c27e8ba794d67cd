#include "base/strings/string_format.h"

#include <windows.h>

#include <errno.h>

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringFormatTest, FormatsAndAppends) {
  EXPECT_EQ(FormatString("%d|%s|%c|%5.2f|%llX|%llu|%ls", -42, "text", 'z', 3.14159,
                         0xABCDEF0123ull, 18446744073709551615ull, L"wide"),
            "-42|text|z| 3.14|ABCDEF0123|18446744073709551615|wide");
  EXPECT_EQ(FormatString("%s", ""), "");

  std::string out = "head:";
  AppendFormat(&out, "%04X", 0xBEu);
  AppendFormat(&out, "%s", "");
  EXPECT_EQ(out, "head:00BE");
}

// Text lengths around the stack buffer and the heap limit.
TEST(StringFormatTest, LengthsAroundTheBuffers) {
  for (int length : {1023, 1024, 1025, 5000}) {
    SCOPED_TRACE(length);
    const std::string formatted = FormatString("%*s|", length - 1, "x");
    ASSERT_EQ(formatted.size(), static_cast<size_t>(length));
    EXPECT_EQ(formatted.back(), '|');
    EXPECT_EQ(formatted[formatted.size() - 2], 'x');
    EXPECT_EQ(formatted.find_first_not_of(' '), formatted.size() - 2);
  }
}

// The arguments are read again for the heap buffer: all of them must come
// out right there too.
TEST(StringFormatTest, HeapFormatSeesEveryArgument) {
  const std::string long_text(3000, 'q');
  const std::string formatted =
      FormatString("%s-%d-%s-%.1f", long_text.c_str(), 77, "end", 2.5);
  EXPECT_EQ(formatted, long_text + "-77-end-2.5");
}

TEST(StringFormatTest, LargestTextAndBeyond) {
  const int kLargest = kMaxFormattedLength - 1;
  std::string out = "keep";
  AppendFormat(&out, "%*s", kLargest, "e");
  ASSERT_EQ(out.size(), 4u + kLargest);
  EXPECT_EQ(out.compare(0, 4, "keep"), 0);
  EXPECT_EQ(out.back(), 'e');
  out.clear();
  out.shrink_to_fit();

  // One character more, and far more, appends nothing.
  out = "keep";
  AppendFormat(&out, "%*s", kMaxFormattedLength, "e");
  EXPECT_EQ(out, "keep");
  AppendFormat(&out, "%s%*s", "abc", kMaxFormattedLength * 2, "e");
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(FormatString("%*s", kMaxFormattedLength, ""), "");
}

TEST(StringFormatTest, KeepsErrnoAndLastError) {
  for (int length : {10, 4000}) {
    SCOPED_TRACE(length);
    errno = ERANGE;
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    const std::string formatted = FormatString("%*s", length, "x");
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(formatted.size(), static_cast<size_t>(length));
  }
  // The runtime sets errno itself for a wide text it cannot convert.
  const wchar_t lone_surrogate[] = {0xD800, 0};
  errno = ERANGE;
  ::SetLastError(ERROR_INVALID_HANDLE);
  FormatString("a%lsb", lone_surrogate);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Also when nothing can be formatted.
  errno = EDOM;
  ::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(FormatString("%*s", kMaxFormattedLength, ""), "");
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(errno, EDOM);
}

}  // namespace
}  // namespace base
