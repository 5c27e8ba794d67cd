/*
 * Runs DecodePercentEscapes over a table of inputs, rule sets and exact outputs. The rows go from
 * single ASCII escapes through whole UTF-8 characters to broken sequences, malformed escapes and
 * single rules.
 */
#include "base/strings/percent_escape.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

struct Case {
  const char* text;
  UnescapeRules rules;
  std::string expected;
};

// Leaves out the space and plus rules, so "%20" and "+" come through unchanged in the rows that
// use it.
constexpr UnescapeRules kTrialRules =
    kUnescapePathSeparators | kUnescapeSpecialCharacters;

TEST(PercentEscapeTest, DecodesUnderRules) {
  // Neighbouring rows mark the edges of the refused ranges: U+1F511 (%F0%9F%94%91) is decoded,
  // while U+1F512 and U+1F50F stay escaped. In "%%41" the first percent sign is followed by "%4",
  // which is no pair of hex digits, so it is copied alone and "%41" then gives "A".
  const Case kCases[] = {
      {"%41", kTrialRules, "A"},
      {"%2F", kTrialRules, "/"},
      {"%5c", kTrialRules, "\\"},
      {"%25", kTrialRules, "%"},
      {"%3D%2C%3a%2E", kTrialRules, "=,:."},
      {"%7F", kTrialRules, "\x7F"},
      {"%20", kTrialRules, "%20"},
      {"%0A", kTrialRules, "%0A"},
      {"a+b", kTrialRules, "a+b"},
      {"%C3%A9", kTrialRules, "\xC3\xA9"},
      {"%E2%80%8B", kTrialRules, "%E2%80%8B"},
      {"%E2%80%AE", kTrialRules, "%E2%80%AE"},
      {"%F0%9F%94%91", kTrialRules, "\xF0\x9F\x94\x91"},
      {"%F0%9F%94%92", kTrialRules, "%F0%9F%94%92"},
      {"%F0%9F%94%8F", kTrialRules, "%F0%9F%94%8F"},
      {"%C2%A0%C2%A1", kTrialRules, "%C2%A0\xC2\xA1"},
      {"%F3%A0%80%81", kTrialRules, "%F3%A0%80%81"},
      {"%EF%BB%BF", kTrialRules, "%EF%BB%BF"},
      // Bytes that form no character are decoded one by one.
      {"%C3", kTrialRules, "\xC3"},
      {"%80", kTrialRules, "\x80"},
      {"%E2%80", kTrialRules, "\xE2\x80"},
      {"%C3%A9%A9", kTrialRules, "\xC3\xA9\xA9"},
      {"%ED%A0%80", kTrialRules, "\xED\xA0\x80"},
      {"%C3x", kTrialRules, "\xC3x"},
      // Malformed escapes are copied.
      {"%4", kTrialRules, "%4"},
      {"%G1", kTrialRules, "%G1"},
      {"%%41", kTrialRules, "%A"},
      {"100%", kTrialRules, "100%"},
      // Each rule on its own.
      {"%41+%20%2F%3D", 0, "%41+%20%2F%3D"},
      {"%41+%20%2F%3D%22", kUnescapePlusToSpace, "A %20%2F%3D\""},
      {"%20%2F%5C%3D", kUnescapeSpaces, " %2F%5C%3D"},
      {"%20%2F%5C%3D", kUnescapePathSeparators, "%20/\\%3D"},
      {"%20%2F%5C%3D%21", kUnescapeSpecialCharacters, "%20%2F%5C=!"},
      {"%2d%5F%7e%3C%3E", kUnescapeSpaces, "-_~<>"},
  };
  for (const Case& c : kCases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(std::string(c.text) + " rules " + std::to_string(c.rules));
    EXPECT_EQ(DecodePercentEscapes(c.text, c.rules), c.expected);
  }
}

}  // namespace
}  // namespace base
