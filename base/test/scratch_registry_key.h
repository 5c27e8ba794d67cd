// ScratchRegistryKey: a volatile key under HKEY_CURRENT_USER\Software with a
// name unique to this process and object, for tests that read registry
// values. The key and everything in it are deleted when the object goes;
// being volatile, a key left by a crashed test disappears when the registry
// is next loaded. Used by one thread.
#ifndef BASE_TEST_SCRATCH_REGISTRY_KEY_H_
#define BASE_TEST_SCRATCH_REGISTRY_KEY_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::test {

class ScratchRegistryKey {
 public:
  ScratchRegistryKey();
  ~ScratchRegistryKey();
  ScratchRegistryKey(const ScratchRegistryKey&) = delete;
  ScratchRegistryKey& operator=(const ScratchRegistryKey&) = delete;

  static HKEY root() { return HKEY_CURRENT_USER; }
  // The subkey's path under root().
  const std::wstring& path() const { return path_; }
  HKEY key() const { return key_; }

  // Stores a value of any type with exactly these bytes.
  void SetRaw(const wchar_t* name, DWORD type, const void* data, size_t size);
  void SetDword(const wchar_t* name, DWORD value);
  // The text and its terminating NUL.
  void SetText(const wchar_t* name, std::wstring_view text, DWORD type = REG_SZ);

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
};

}  // namespace base::test

#endif  // BASE_TEST_SCRATCH_REGISTRY_KEY_H_
