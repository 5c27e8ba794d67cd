// SafeFormat: the allocator's printf, which never allocates and never
// fails. It writes into the caller's buffer, truncating, and answers the
// length the complete output would have.
//
// Directives are '%', an optional decimal width (a leading '0' pads numbers
// with zeros, else with blanks), and one of d o x X p c s; "%%" prints '%'.
// A directive whose argument is missing or of the wrong kind, and any other
// conversion character, prints as '%' and its character.
#ifndef BASE_ALLOCATOR_ALLOCATOR_BASE_SAFE_FORMAT_H_
#define BASE_ALLOCATOR_ALLOCATOR_BASE_SAFE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace base::allocator {

struct SafeFormatArg {
  enum Kind : int32_t { kSigned = 0, kUnsigned = 1, kString = 2, kPointer = 3 };

  template <typename T>
    requires std::is_integral_v<T>
  constexpr SafeFormatArg(T integer)
      : value(std::is_signed_v<T> ? static_cast<uint64_t>(static_cast<int64_t>(integer))
                                  : static_cast<uint64_t>(integer)),
        width(sizeof(T)),
        kind(std::is_signed_v<T> ? kSigned : kUnsigned) {}
  SafeFormatArg(const char* text)
      : value(reinterpret_cast<uintptr_t>(text)), width(sizeof(text)), kind(kString) {}
  SafeFormatArg(char* text) : SafeFormatArg(static_cast<const char*>(text)) {}
  template <typename T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  SafeFormatArg(T* pointer)
      : value(reinterpret_cast<uintptr_t>(pointer)), width(sizeof(pointer)), kind(kPointer) {}

  // An integer (sign-extended to 64 bits when signed), or an address.
  uint64_t value;
  // The integer's width in bytes.
  uint8_t width;
  Kind kind;
};

// Formats into `buffer` (at most size - 1 characters and a terminator);
// returns the length of the complete output, at most 0x7FFFFFFFFFFFFFFE,
// or -1 (writing nothing) for a size of 0 or less.
int64_t SafeFormat(char* buffer, int64_t size, const char* format, const SafeFormatArg* arguments,
                   size_t count);

template <typename... Args>
int64_t SafeFormatTo(char* buffer, int64_t size, const char* format, Args... arguments) {
  if constexpr (sizeof...(Args) == 0) {
    return SafeFormat(buffer, size, format, nullptr, 0);
  } else {
    const SafeFormatArg list[] = {SafeFormatArg(arguments)...};
    return SafeFormat(buffer, size, format, list, sizeof...(Args));
  }
}

inline constexpr size_t kNoPosition = ~size_t{0};

// The position of the last character of `text` that occurs in
// `characters`, or kNoPosition.
size_t FindLastOfChars(const char* text, const char* characters);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_BASE_SAFE_FORMAT_H_
