// RegistryKey: an open registry key and the few reads the library needs.
//
//   RegistryKey key;
//   if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\...", KEY_QUERY_VALUE) == ERROR_SUCCESS) {
//     DWORD number = 0;
//     key.ReadValueDW(L"UBR", &number);
//   }
//
// Every operation returns the Win32 error code of what it did (0 on
// success); an output is written only on success. Reads:
//   ReadValueDW  a REG_DWORD, or a REG_BINARY of exactly 4 bytes, read into
//                4 bytes: a longer value gives ERROR_MORE_DATA, any other
//                type or size ERROR_CANTREAD;
//   ReadValue    a REG_SZ as stored or a REG_EXPAND_SZ with its environment
//                variables expanded, each at most 1024 UTF-16 units with its
//                terminator; longer text gives ERROR_MORE_DATA, any other
//                type ERROR_CANTREAD. The text ends at its first NUL or at
//                the end of the stored data, whichever comes first.
//
// The key is closed on destruction. A RegistryKey is used by one thread at
// a time.
#ifndef BASE_WIN_REGISTRY_H_
#define BASE_WIN_REGISTRY_H_

#include <windows.h>

#include <memory>
#include <string>

namespace base::win {

class RegistryKey {
 public:
  // Something that watches the key for changes; the key owns it and deletes
  // it when it closes.
  class Watcher {
   public:
    virtual ~Watcher() = default;
  };

  // The units of the read buffers, terminator included.
  static constexpr DWORD kMaxTextUnits = 1024;

  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // Opens `subkey` of `root` with `access`. On failure the error is returned
  // and the key held before stays open; on success that key is closed and
  // the new one held.
  LONG Open(HKEY root, const wchar_t* subkey, REGSAM access);
  // Closes the key (when open) and deletes the watcher.
  void Close();

  LONG ReadValueDW(const wchar_t* name, DWORD* out) const;
  LONG ReadValue(const wchar_t* name, std::wstring* out) const;

  bool Valid() const { return key_ != nullptr; }
  HKEY Handle() const { return key_; }
  // KEY_WOW64_32KEY and KEY_WOW64_64KEY of the access the key was opened
  // with.
  REGSAM wow64_access() const { return wow64_access_; }

  void set_watcher(std::unique_ptr<Watcher> watcher) { watcher_ = std::move(watcher); }

 private:
  HKEY key_ = nullptr;
  REGSAM wow64_access_ = 0;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace base::win

#endif  // BASE_WIN_REGISTRY_H_
