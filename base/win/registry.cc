#include "base/win/registry.h"

#include <cwchar>

namespace base::win {

RegistryKey::~RegistryKey() { Close(); }

LONG RegistryKey::Open(HKEY root, const wchar_t* subkey, REGSAM access) {
  HKEY key = nullptr;
  const LONG result = ::RegOpenKeyExW(root, subkey, 0, access, &key);
  if (result != ERROR_SUCCESS) return result;
  Close();
  key_ = key;
  wow64_access_ = access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  return ERROR_SUCCESS;
}

void RegistryKey::Close() {
  if (key_) {
    ::RegCloseKey(key_);
    key_ = nullptr;
  }
  wow64_access_ = 0;
  watcher_.reset();
}

LONG RegistryKey::ReadValueDW(const wchar_t* name, DWORD* out) const {
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LONG result =
      ::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (result != ERROR_SUCCESS) return result;
  if ((type != REG_DWORD && type != REG_BINARY) || size != sizeof(value)) {
    return ERROR_CANTREAD;
  }
  *out = value;
  return ERROR_SUCCESS;
}

LONG RegistryKey::ReadValue(const wchar_t* name, std::wstring* out) const {
  // One unit more than the system may fill, and zeroed: the stored text
  // need not end in a NUL, and expansion needs one.
  wchar_t raw[kMaxTextUnits + 1] = {};
  DWORD type = REG_NONE;
  DWORD size = kMaxTextUnits * sizeof(wchar_t);
  const LONG result =
      ::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(raw), &size);
  if (result != ERROR_SUCCESS) return result;
  const size_t stored_units = size / sizeof(wchar_t);
  // A trailing odd byte is no unit of the text.
  raw[stored_units] = L'\0';
  if (type == REG_EXPAND_SZ) {
    wchar_t expanded[kMaxTextUnits] = {};
    const DWORD units = ::ExpandEnvironmentStringsW(raw, expanded, kMaxTextUnits);
    if (units == 0 || units > kMaxTextUnits) return ERROR_MORE_DATA;
    out->assign(expanded, ::wcsnlen(expanded, units));
    return ERROR_SUCCESS;
  }
  if (type != REG_SZ) return ERROR_CANTREAD;
  out->assign(raw, ::wcsnlen(raw, stored_units));
  return ERROR_SUCCESS;
}

}  // namespace base::win
