#include "base/strings/string_format.h"

#include <cstdio>
#include <memory>

#include "base/logging.h"

namespace base {

namespace {

constexpr int kStackBufferSize = 1024;

// Formats into `buffer` of `size` bytes; returns the C runtime's result.
int FormatInto(char* buffer, size_t size, const char* format,
               va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  const int result = std::vsnprintf(buffer, size, format, copy);
  va_end(copy);
  return result;
}

// The length the whole text needs, or a negative value when the runtime
// cannot format it.
int CountFormatted(const char* format, va_list arguments) {
  return FormatInto(nullptr, 0, format, arguments);
}

// The length of the whole text after a format that returned `result`: the
// C99 formatter returns it even when the text did not fit; a negative result
// (a runtime that reports truncation that way, or a failed format) asks the
// counting form.
int NeededLength(int result, const char* format, va_list arguments) {
  return result >= 0 ? result : CountFormatted(format, arguments);
}

}  // namespace

void AppendFormatV(std::string* out, const char* format, va_list arguments) {
  ScopedPreserveLastError preserve_errors;

  char stack_buffer[kStackBufferSize];
  int result = FormatInto(stack_buffer, sizeof(stack_buffer), format, arguments);
  int length = NeededLength(result, format, arguments);
  if (length < 0) return;
  if (length < kStackBufferSize) {
    out->append(stack_buffer, static_cast<size_t>(length));
    return;
  }

  while (length < kMaxFormattedLength) {
    const size_t size = static_cast<size_t>(length) + 1;
    std::unique_ptr<char[]> heap_buffer(new char[size]());
    result = FormatInto(heap_buffer.get(), size, format, arguments);
    if (result < 0) result = CountFormatted(format, arguments);
    if (result >= 0 && result <= length) {
      out->append(heap_buffer.get(), static_cast<size_t>(result));
      return;
    }
    if (result < 0) return;
    length = result;
  }
}

std::string FormatString(const char* format, ...) {
  std::string result;
  va_list arguments;
  va_start(arguments, format);
  AppendFormatV(&result, format, arguments);
  va_end(arguments);
  return result;
}

void AppendFormat(std::string* out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  AppendFormatV(out, format, arguments);
  va_end(arguments);
}

}  // namespace base
