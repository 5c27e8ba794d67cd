// The UTF-8 reader and writer shared by the text conversions, the JSON
// string escaping and the percent-escape decoder.
//
// DecodeUtf8Sequence accepts exactly the well-formed byte sequences of the
// Unicode standard: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF. A malformed sequence yields the code point -1 and consumes its
// lead byte and every following byte that was acceptable before the failure,
// so a caller that steps past the consumed bytes and substitutes U+FFFD gets
// one replacement per maximal ill-formed subpart.
//
// Both functions are reentrant and keep no state.
#ifndef BASE_STRINGS_UTF8_CODEC_H_
#define BASE_STRINGS_UTF8_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// Decodes the sequence that starts at text[*index] (*index < length). On
// return *index is the index of the last byte consumed (the caller steps
// past it) and *code_point is the code point, or -1 for a malformed
// sequence. Returns true when the code point is 0 to 0xD7FF or 0xE000 to
// 0x10FFFF, which is the case exactly for well-formed input.
bool DecodeUtf8Sequence(const uint8_t* text, uint64_t length, uint64_t* index,
                        int32_t* code_point);

// Appends the UTF-8 encoding of `code_point` (one to four bytes) and returns
// the number of bytes appended. The code point is not checked: callers pass
// values from 0 to 0x10FFFF.
uint64_t AppendUtf8(int32_t code_point, std::string* out);

// True for the scalar values, the code points a well-formed text can carry.
constexpr bool IsValidCodePoint(int32_t code_point) {
  return (code_point >= 0 && code_point < 0xD800) ||
         (code_point >= 0xE000 && code_point <= 0x10FFFF);
}

}  // namespace base

#endif  // BASE_STRINGS_UTF8_CODEC_H_
