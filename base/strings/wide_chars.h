// Wide characters and 16-bit characters.
//
// The library keeps UTF-16 text in std::u16string and std::u16string_view.
// The Windows wide-character interfaces take wchar_t, which on this platform
// is also a 16-bit unit holding UTF-16, so the two hold the same units and
// a pointer to one may be read as the other. These helpers make that
// reinterpretation explicit at the boundary with the system; they copy
// nothing.
#ifndef BASE_STRINGS_WIDE_CHARS_H_
#define BASE_STRINGS_WIDE_CHARS_H_

#include <string_view>

namespace base {

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "wide characters are 16-bit units on this platform");

inline const wchar_t* AsWideChars(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* AsWideChars(char16_t* text) {
  return reinterpret_cast<wchar_t*>(text);
}
inline const char16_t* AsUtf16Chars(const wchar_t* text) {
  return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* AsUtf16Chars(wchar_t* text) {
  return reinterpret_cast<char16_t*>(text);
}

inline std::wstring_view AsWideView(std::u16string_view text) {
  return std::wstring_view(AsWideChars(text.data()), text.size());
}
inline std::u16string_view AsUtf16View(std::wstring_view text) {
  return std::u16string_view(AsUtf16Chars(text.data()), text.size());
}

}  // namespace base

#endif  // BASE_STRINGS_WIDE_CHARS_H_
