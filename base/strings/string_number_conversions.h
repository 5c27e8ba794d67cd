// Numbers to decimal text and back.
//
// Integers are written in decimal without leading zeros or a plus sign, with
// "-" before negative numbers; the most negative values print with all their
// digits. Doubles are written in the shortest form that reads back as the
// same double: decimal notation when the decimal exponent is from -6 to 11,
// exponent notation ("1e+12", "1e-7") otherwise; "-0" keeps its sign; NaN
// and the infinities give the empty string.
//
// Reentrant. The double converter is made once per process, under
// thread-safe one-time initialisation, and only read afterwards.
#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::string IntToString(int32_t value);
std::string UintToString(uint32_t value);
std::string Int64ToString(int64_t value);
std::string Uint64ToString(uint64_t value);
std::u16string UintToString16(uint32_t value);
std::u16string Uint64ToString16(uint64_t value);

std::string DoubleToString(double value);

// Parses an optionally signed ("+" or "-") decimal number. Writes `out` in
// every case and returns true only when the whole text is the number:
// - leading ASCII whitespace makes the result false, the number is still
//   converted;
// - the first character that is not a digit ends the number (false, the
//   value so far);
// - a value beyond the int32 range gives the nearest limit and false;
// - empty text, a lone sign, or whitespace only give 0 and false.
bool ParseInt32(std::string_view text, int32_t* out);

}  // namespace base

#endif  // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
