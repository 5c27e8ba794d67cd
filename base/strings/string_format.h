// printf-style formatting into 8-bit strings.
//
//   std::string name = FormatString("%s/0x%llX", kind, id);
//   AppendFormat(&line, " (%d)", code);
//
// The formatter is the C runtime's C99 one. A text of up to 1023 characters
// is formatted on the stack; a longer one in a heap buffer of exactly its
// size, up to texts of 33554431 characters. A text that would be longer, or
// a format the runtime refuses, appends nothing and is not reported.
//
// Formatting never changes the calling thread's errno or last system error:
// both are saved and cleared before formatting and restored afterwards.
// Reentrant; keeps no shared state.
#ifndef BASE_STRINGS_STRING_FORMAT_H_
#define BASE_STRINGS_STRING_FORMAT_H_

#include <cstdarg>
#include <string>

namespace base {

// A text of this many characters or more is never produced.
inline constexpr int kMaxFormattedLength = 33554432;

// A new string holding the formatted text.
std::string FormatString(const char* format, ...)
    __attribute__((format(gnu_printf, 1, 2)));

// Appends the formatted text to `out`.
void AppendFormat(std::string* out, const char* format, ...)
    __attribute__((format(gnu_printf, 2, 3)));

// The worker of the two above.
void AppendFormatV(std::string* out, const char* format, va_list arguments)
    __attribute__((format(gnu_printf, 2, 0)));

}  // namespace base

#endif  // BASE_STRINGS_STRING_FORMAT_H_
