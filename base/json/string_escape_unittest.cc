/*
 * Checks the escaper against a table of inputs and then its appending behaviour. The table states
 * the expected text without quotes, and the loop adds them, since it asks for a quoted literal.
 * Rows with malformed input also expect a false result beside complete output.
 */
#include "base/json/string_escape.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringEscapeTest, EscapesAndReplacesByCodePoint) {
  struct Case {
    // A std::string rather than a char pointer, so that the row built with an explicit length of 3
    // keeps its leading NUL byte.
    std::string input;
    std::string escaped;  // Without the quotes.
    bool well_formed;
  };
  const std::string kReplacement = "\xEF\xBF\xBD";
  // In the malformed rows a byte that cannot continue a sequence is read again by itself: C3 28
  // gives one replacement and then "(".
  const Case kCases[] = {
      {"", "", true},
      {"plain / text > 1", "plain / text > 1", true},
      {"a<b", "a\\u003Cb", true},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", true},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye", true},
      {"\x0B", "\\u000B", true},
      {std::string("\0\x01\x1F", 3), "\\u0000\\u0001\\u001F", true},
      {"\x7F", "\x7F", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", true},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029", true},
      // One replacement per malformed sequence.
      {"\xFF", kReplacement, false},
      {"x\xFFy", "x" + kReplacement + "y", false},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement, false},
      {"\xE0\x80\x80", kReplacement + kReplacement + kReplacement, false},
      {"\xC3\x28", kReplacement + "(", false},
      {"\xE2\x82", kReplacement, false},
      {"\xE2\x82<", kReplacement + "\\u003C", false},
      {"\xF4\x90\x80\x80",
       kReplacement + kReplacement + kReplacement + kReplacement, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    std::string out;
    EXPECT_EQ(AppendJsonStringLiteral(c.input, true, &out), c.well_formed);
    EXPECT_EQ(out, "\"" + c.escaped + "\"");
  }
}

TEST(StringEscapeTest, AppendsWithOrWithoutQuotes) {
  std::string out = "prefix:";
  EXPECT_TRUE(AppendJsonStringLiteral("a\"b", false, &out));
  EXPECT_EQ(out, "prefix:a\\\"b");
  // 0x80 is a trail byte with no lead. The second call adds its quotes after the earlier text,
  // which shows that nothing is cleared between calls.
  EXPECT_FALSE(AppendJsonStringLiteral("\x80", true, &out));
  EXPECT_EQ(out, "prefix:a\\\"b\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace base
