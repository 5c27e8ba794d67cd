/*
 * Writes integers and doubles as decimal text and parses decimal text into an int32_t. The integer
 * writers share one template that takes an unsigned magnitude and a sign, so signed values pass
 * through Magnitude first; doubles go through one converter object shared by all calls. ParseInt32
 * stands apart: it scans whitespace, sign and digits from left to right and stores a value on
 * every return path.
 */
#include "base/strings/string_number_conversions.h"

#include <limits>

#include "base/strings/string_util.h"
#include "double-conversion/double-conversion.h"

namespace base {

namespace {

// Decimal digits of `value`, with a minus sign when asked, built from the
// least significant end; the magnitude is unsigned so the most negative
// values convert too.
template <typename Char>
std::basic_string<Char> FormatDecimal(uint64_t magnitude, bool negative) {
  // The longest results, 20 digits for the largest uint64_t or 19 digits and a sign for the
  // smallest int64_t, fit.
  Char buffer[24];
  Char* end = buffer + sizeof(buffer) / sizeof(Char);
  Char* p = end;
  // The body runs before the test, so zero still gives one digit.
  do {
    *--p = static_cast<Char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = static_cast<Char>('-');
  return std::basic_string<Char>(p, end);
}

uint64_t Magnitude(int64_t value) {
  // Negating in unsigned arithmetic avoids signed overflow: the smallest int64_t gives
  // 9223372036854775808.
  return value < 0 ? 0 - static_cast<uint64_t>(value)
                   : static_cast<uint64_t>(value);
}

const double_conversion::DoubleToStringConverter& ShortestDoubleConverter() {
  // Trivially destructible, so nothing runs at exit.
  static const double_conversion::DoubleToStringConverter converter(
      double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      /*infinity_symbol=*/nullptr, /*nan_symbol=*/nullptr,
      /*exponent_character=*/'e', /*decimal_in_shortest_low=*/-6,
      /*decimal_in_shortest_high=*/12,
      /*max_leading_padding_zeroes_in_precision_mode=*/0,
      /*max_trailing_padding_zeroes_in_precision_mode=*/0,
      /*min_exponent_width=*/0);
  return converter;
}

inline bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string IntToString(int32_t value) {
  return FormatDecimal<char>(Magnitude(value), value < 0);
}

std::string UintToString(uint32_t value) {
  return FormatDecimal<char>(value, false);
}

std::string Int64ToString(int64_t value) {
  return FormatDecimal<char>(Magnitude(value), value < 0);
}

std::string Uint64ToString(uint64_t value) {
  return FormatDecimal<char>(value, false);
}

std::u16string UintToString16(uint32_t value) {
  return FormatDecimal<char16_t>(value, false);
}

std::u16string Uint64ToString16(uint64_t value) {
  return FormatDecimal<char16_t>(value, false);
}

std::string DoubleToString(double value) {
  char buffer[32];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  ShortestDoubleConverter().ToShortest(value, &builder);
  // A refused value (NaN, the infinities) leaves the builder empty.
  const int length = builder.position();
  // The length is taken before Finalize, which closes the builder.
  return std::string(builder.Finalize(), static_cast<size_t>(length));
}

bool ParseInt32(std::string_view text, int32_t* out) {
  size_t i = 0;
  while (i < text.size() && kAsciiWhitespace.find(text[i]) != std::string_view::npos) {
    ++i;
  }
  // Leading whitespace only spoils the result; parsing goes on.
  bool valid = i == 0;

  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
    // "-x" stops here; "+x" passes and ends at the digit check below, also with 0.
    if (negative && (i == text.size() || !IsDecimalDigit(text[i]))) {
      *out = 0;
      return false;
    }
  }
  if (i == text.size()) {
    // Empty text, whitespace only, or a lone plus sign.
    *out = 0;
    return false;
  }

  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  int32_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (!IsDecimalDigit(c)) {
      *out = value;
      return false;
    }
    const int digit = c - '0';
    if (!negative) {
      // Tested before multiplying, so the arithmetic cannot overflow: with 214748364 held, digit 7
      // is accepted and 8 gives the limit.
      if (value > kMax / 10 || (value == kMax / 10 && digit > kMax % 10)) {
        *out = kMax;
        return false;
      }
      value = value * 10 + digit;
    } else {
      // Negative numbers are built downwards because the minimum has no positive counterpart. kMin
      // % 10 is -8, so -214748364 accepts digit 8 but not 9.
      if (value < kMin / 10 || (value == kMin / 10 && digit > -(kMin % 10))) {
        *out = kMin;
        return false;
      }
      value = value * 10 - digit;
    }
  }
  *out = value;
  return valid;
}

}  // namespace base
