/*
 * Reads string values into caller buffers and checks type, size and termination itself, since the
 * registry stores whatever bytes a writer supplied.
 */
#include "brevand/registry_reader.h"

namespace brevand {

void RegKeyHolder::Close() {
  if (!key_) return;
  RegCloseKey(key_);
  key_ = nullptr;
}

DWORD ReadRegString(HKEY key, const wchar_t* name, wchar_t* buffer,
                    size_t capacity) {
  DWORD type = REG_NONE;
  DWORD bytes = static_cast<DWORD>(capacity * sizeof(wchar_t));
  const LONG error = RegQueryValueExW(key, name, nullptr, &type,
                                      reinterpret_cast<BYTE*>(buffer), &bytes);
  if (error != ERROR_SUCCESS) return static_cast<DWORD>(error);
  // The type is looked at only after a successful query, so an oversized value of another type
  // reports ERROR_MORE_DATA.
  if (type != REG_SZ) return ERROR_NOT_SUPPORTED;
  if (bytes < sizeof(wchar_t)) {
    if (capacity > 0) buffer[0] = 0;
    return ERROR_SUCCESS;
  }
  const size_t units = bytes / sizeof(wchar_t);
  // With capacity 4, "abc" stored unterminated gives 3 units and gets its terminator at index 3;
  // "abcd" gives 4 and is refused.
  if (buffer[units - 1] == 0) return ERROR_SUCCESS;
  if (units >= capacity) return ERROR_MORE_DATA;
  buffer[units] = 0;
  return ERROR_SUCCESS;
}

bool ReadRegStringAt(HKEY root, const wchar_t* subkey, const wchar_t* name,
                     wchar_t* buffer, size_t capacity) {
  RegKeyHolder key;
  if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, key.Receive()) !=
      ERROR_SUCCESS) {
    return false;
  }
  return ReadRegString(key.Get(), name, buffer, capacity) == ERROR_SUCCESS;
}

}  // namespace brevand
