/*
 * Compares the text held by a LogLineBuilder with fixed answers, for doubles, for a line of mixed
 * types and for a builder filled to its limit.
 */
#include "base/allocator/allocator_base/log_line_builder.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// Returns a std::string so that the text is copied before the builder and its buffer go away.
std::string Double(double value) {
  LogLineBuilder builder;
  builder.Append(value);
  return builder.c_str();
}

TEST(LogLineBuilderTest, DoublesHaveFiveDigitsAfterTheFirst) {
  const double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  // For 123456789 the exponent is 8 and the scaled mantissa 123456.789 rounds to 123457, hence
  // "1.23457e+8".
  const Case cases[] = {
      {1234.5, "1.23450e+3"},
      {0.5, "5.00000e-1"},
      {1, "1.00000"},
      {-2.5, "-2.50000"},
      {123456789, "1.23457e+8"},
      {1e300, "1.00000e+300"},
      {0.000123, "1.23000e-4"},
      {0, "0"},
      {-0.0, "0"},
      {kInfinity, "inf"},
      {-kInfinity, "-inf"},
      {std::nan(""), "NaN"},
      // Subnormal values are first raised to the smallest normal value.
      {std::numeric_limits<double>::denorm_min(), "2.22507e-308"},
      {-std::numeric_limits<double>::denorm_min(), "-2.22507e-308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Double(c.value), c.text);
  }
}

TEST(LogLineBuilderTest, AppendsTextCharactersAndIntegers) {
  LogLineBuilder builder;
  // The two limits are the longest integer texts, 11 and 20 characters, and so test the size of
  // the digit buffers. The '\0' must leave no trace.
  builder << "a" << 'b' << '\0' << std::numeric_limits<int32_t>::min() << ' '
          << std::numeric_limits<uint64_t>::max();
  builder.Append(static_cast<const char*>(nullptr));
  EXPECT_STREQ(builder.c_str(), "ab-2147483648 18446744073709551615");
}

TEST(LogLineBuilderTest, AFullBuilderChangesNoMore) {
  LogLineBuilder builder;
  // The last 45 of the 300 appends must be dropped.
  for (int i = 0; i < 300; ++i) builder.Append('a');
  EXPECT_EQ(builder.size(), 255u);
  const std::string full = builder.c_str();
  // Runs each overload against the full builder, since all of them have to respect the limit.
  builder << "more" << 'x' << int32_t{5} << uint64_t{6} << 1.5;
  EXPECT_EQ(builder.size(), 255u);
  EXPECT_EQ(std::string(builder.c_str()), full);
  EXPECT_EQ(full, std::string(255, 'a'));
}

}  // namespace
}  // namespace base::allocator
