/*
 * Checks the number conversions in both directions, and the GUID formatter as well, against fixed
 * expected values. Integer cases concentrate on the limits of each type and double cases on the
 * switch between decimal and exponent notation. Parser cases compare the stored number as well as
 * the result, because a false result still comes with a defined number.
 */
#include "base/strings/string_number_conversions.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/strings/guid_format.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringNumberConversionsTest, IntegersToText) {
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(-7), "-7");
  // This value has no positive int32_t counterpart, so a conversion that negated it as a signed
  // number would fail here.
  EXPECT_EQ(IntToString(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(IntToString(std::numeric_limits<int32_t>::max()), "2147483647");
  EXPECT_EQ(UintToString(4294967295u), "4294967295");
  EXPECT_EQ(Int64ToString(std::numeric_limits<int64_t>::min()),
            "-9223372036854775808");
  EXPECT_EQ(Int64ToString(1000000000000), "1000000000000");
  EXPECT_EQ(Uint64ToString(std::numeric_limits<uint64_t>::max()),
            "18446744073709551615");
  EXPECT_EQ(UintToString16(0), u"0");
  EXPECT_EQ(UintToString16(4294967295u), u"4294967295");
  EXPECT_EQ(Uint64ToString16(18446744073709551615ull), u"18446744073709551615");
}

TEST(StringNumberConversionsTest, DoublesToText) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e-6 and 1e-7, like 999999999999 and 1e12, lie on either side of a change of notation.
  // 0.30000000000000004 needs all 17 digits to read back as the same double.
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {999999999999.0, "999999999999"},
      {1e12, "1e+12"},
      {1.25e12, "1.25e+12"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), ""},
      {std::numeric_limits<double>::infinity(), ""},
      {-std::numeric_limits<double>::infinity(), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DoubleToString(c.value), c.text);
  }
}

TEST(StringNumberConversionsTest, ParseInt32) {
  struct Case {
    const char* text;
    int32_t value;
    bool result;
  };
  // "2147483648" goes over the limit by its last digit alone, while "2147483650" already has too
  // large a value before its last digit; these reach the two halves of the overflow test.
  const Case kCases[] = {
      {"42", 42, true},
      {" 42", 42, false},
      {"\t\v\f\n\r42", 42, false},
      {"42 ", 42, false},
      {"+42", 42, true},
      {"-42", -42, true},
      {"0", 0, true},
      {"-0", 0, true},
      {"007", 7, true},
      {"2147483647", 2147483647, true},
      {"2147483648", 2147483647, false},
      {"2147483650", 2147483647, false},
      {"99999999999", 2147483647, false},
      {"-2147483648", std::numeric_limits<int32_t>::min(), true},
      {"-2147483649", std::numeric_limits<int32_t>::min(), false},
      {"-99999999999", std::numeric_limits<int32_t>::min(), false},
      {"12a", 12, false},
      {"12a3", 12, false},
      {"-", 0, false},
      {"-x", 0, false},
      {"+", 0, false},
      {"+x", 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {"--1", 0, false},
      {" -5", -5, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // No row expects this value, so a path that forgot to store a number would be caught.
    int32_t value = 12345;
    EXPECT_EQ(ParseInt32(c.text, &value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST(StringNumberConversionsTest, FormatGuid16) {
  const GUID zero = {};
  const std::u16string zero_text = FormatGuid16(zero);
  // 32 hexadecimal digits, four hyphens and two braces.
  EXPECT_EQ(zero_text.size(), 38u);
  EXPECT_EQ(zero_text, u"{00000000-0000-0000-0000-000000000000}");

  // Bytes such as 0x09 and 0x03 show that leading zeros are kept, and the letters that upper case
  // is used.
  const GUID guid = {0x0123ABCD, 0x4EF5, 0x0A6B,
                     {0xC7, 0xD8, 0x09, 0xE1, 0xF2, 0x03, 0xAB, 0xFF}};
  EXPECT_EQ(FormatGuid16(guid), u"{0123ABCD-4EF5-0A6B-C7D8-09E1F203ABFF}");
}

}  // namespace
}  // namespace base
