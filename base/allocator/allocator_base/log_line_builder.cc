/*
 * Builds a log line in a fixed buffer. Each overload ends in Append(char), the one place that
 * advances cursor_, so the length limit and the skipping of NULs hold for numbers and text alike.
 * Numbers are first formatted into small local buffers. The terminator is written only by c_str().
 */
#include "base/allocator/allocator_base/log_line_builder.h"

#include <cmath>
#include <limits>

#include "base/allocator/allocator_base/safe_format.h"

namespace base::allocator {

void LogLineBuilder::Append(char c) {
  if (c == '\0' || cursor_ >= kCapacity - 1) return;
  buffer_[cursor_++] = c;
}

void LogLineBuilder::Append(const char* text) {
  if (!text) return;
  while (*text && cursor_ < kCapacity - 1) Append(*text++);
}

void LogLineBuilder::Append(int32_t value) {
  char digits[13];
  SafeFormatTo(digits, sizeof(digits), "%d", value);
  Append(static_cast<const char*>(digits));
}

void LogLineBuilder::Append(uint64_t value) {
  // Room for the 20 digits of the largest value. "%d" prints it unsigned because the argument
  // carries its own kind.
  char digits[23];
  SafeFormatTo(digits, sizeof(digits), "%d", value);
  Append(static_cast<const char*>(digits));
}

void LogLineBuilder::Append(double value) {
  // Zero, infinities and NaN leave early because log10 gives no usable exponent for them; -0.0
  // equals 0 and loses its sign here.
  if (value == 0) {
    Append('0');
    return;
  }
  if (std::isinf(value)) {
    Append(value < 0 ? "-inf" : "inf");
    return;
  }
  if (std::isnan(value)) {
    Append("NaN");
    return;
  }
  // For the smallest subnormal the exponent would be -324, and pow(10, -324) is 0, which would
  // make the division below infinite.
  if (std::fpclassify(value) == FP_SUBNORMAL) {
    value = std::copysign(std::numeric_limits<double>::min(), value);
  }
  if (value < 0) {
    Append('-');
    value = -value;
  }
  const int exponent = static_cast<int>(std::floor(std::log10(value)));
  // For 1234.5 the exponent is 3 and the mantissa 123450, printed as "1", ".", "23450" and "e+3".
  const auto mantissa =
      static_cast<int32_t>(std::rint(value / std::pow(10.0, exponent) * 100000.0));
  char digits[64];
  SafeFormatTo(digits, sizeof(digits), "%d", mantissa);
  Append(digits[0]);
  if (digits[1] != '\0') {
    Append('.');
    Append(static_cast<const char*>(digits + 1));
  }
  if (exponent != 0) {
    char text[64];
    SafeFormatTo(text, sizeof(text), "e%s%d", exponent > 0 ? "+" : "", exponent);
    Append(static_cast<const char*>(text));
  }
}

const char* LogLineBuilder::c_str() {
  buffer_[cursor_] = '\0';
  return buffer_;
}

}  // namespace base::allocator
