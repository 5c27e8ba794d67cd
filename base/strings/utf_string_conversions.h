// Conversions between UTF-8 (8-bit strings) and UTF-16 (16-bit strings).
//
// Malformed input never fails a conversion outright: each malformed UTF-8
// sequence and each unpaired surrogate becomes U+FFFD, the rest of the text
// is still converted, and the function reports false. ASCII text takes a
// fast path (a word-at-a-time scan and a plain copy).
//
// The pointer forms stop the process for a null pointer with a non-zero
// length and for a length beyond the address space (a negative length seen
// as unsigned). Reentrant; keeps no shared state.
#ifndef BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Replaces `out` with the UTF-8 form of the units; true when every unit was
// valid.
bool ConvertUtf16ToUtf8(const char16_t* units, uint64_t length,
                        std::string* out);
std::string ConvertUtf16ToUtf8(std::u16string_view text);

// Replaces `out` with the UTF-16 form of the bytes; true when every sequence
// was well-formed.
bool ConvertUtf8ToUtf16(const uint8_t* bytes, uint64_t length,
                        std::u16string* out);
std::u16string ConvertUtf8ToUtf16(std::string_view text);

// A 16-bit copy of wide text, unit by unit.
std::u16string CopyWideToUtf16(std::wstring_view text);

// The low byte of each unit. Callers check IsAsciiText first.
std::string NarrowAsciiUtf16(std::u16string_view text);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
