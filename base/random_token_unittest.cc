/*
 * Covers the three ways a token is used: rebuilt from halves, printed, and freshly created. Fixed
 * values pin the digit order, while created tokens are checked only for properties that hold for
 * any random value.
 */
#include "base/random_token.h"

#include <cctype>
#include <set>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(RandomTokenTest, FromHalvesRefusesOnlyTheZeroToken) {
  EXPECT_FALSE(RandomToken::FromHalves(0, 0).has_value());
  const std::optional<RandomToken> low_only = RandomToken::FromHalves(0, 1);
  ASSERT_TRUE(low_only.has_value());
  EXPECT_EQ(low_only->high(), 0u);
  EXPECT_EQ(low_only->low(), 1u);
  EXPECT_TRUE(RandomToken().is_empty());
}

TEST(RandomTokenTest, PrintsHighThenLowAs32UpperCaseDigits) {
  const struct {
    uint64_t high;
    uint64_t low;
    const char* text;
  } cases[] = {
      {0, 1, "00000000000000000000000000000001"},
      {1, 0, "00000000000000010000000000000000"},
      {0xABCDEF0123456789ull, 0xFEDCBA9876543210ull, "ABCDEF0123456789FEDCBA9876543210"},
      {~0ull, 0xA, "FFFFFFFFFFFFFFFF000000000000000A"},
  };
  for (const auto& c : cases) {
    // The result is dereferenced unchecked, so each row needs at least one nonzero half.
    EXPECT_EQ(RandomToken::FromHalves(c.high, c.low)->ToString(), c.text);
  }
}

TEST(RandomTokenTest, CreatedTokensAreNeverEmptyAndDiffer) {
  std::set<RandomToken> seen;
  for (int i = 0; i < 64; ++i) {
    const RandomToken token = RandomToken::Create();
    EXPECT_FALSE(token.is_empty());
    const std::string text = token.ToString();
    ASSERT_EQ(text.size(), 32u);
    for (char c : text) EXPECT_TRUE(std::isxdigit(c) && !std::islower(c)) << text;
    // The set orders tokens by the defaulted comparison, high half first; a repeated token would
    // leave its size below 64.
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace base
