/*
 * Prints a GUID into a fixed stack buffer and returns it as UTF-16 text.
 */
#include "base/strings/guid_format.h"

#include <windows.h>

#include "base/check.h"
#include "base/strings/wide_chars.h"

// Last: it renames the unbounded formatters.
#define STRSAFE_NO_DEPRECATE
#include <strsafe.h>

namespace base {

std::u16string FormatGuid16(const GUID& guid) {
  // 32 hex digits, 4 hyphens and 2 braces; the buffer adds one unit for the terminator.
  constexpr size_t kGuidLength = 38;
  wchar_t buffer[kGuidLength + 1];
  const HRESULT result = ::StringCchPrintfW(
      buffer, kGuidLength + 1,
      L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
      static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3,
      guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
      guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  // StringCchPrintfW reports truncation as a failure, so past this point all 38 units are present.
  CHECK(SUCCEEDED(result));
  return std::u16string(AsUtf16Chars(buffer), kGuidLength);
}

}  // namespace base
