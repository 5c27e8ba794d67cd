/*
 * Creates a registry key for the object's lifetime and writes test values through it, reporting
 * failures as gtest failures.
 */
#include "base/test/scratch_registry_key.h"

#include <atomic>

#include "gtest/gtest.h"

namespace base::test {

namespace {
std::atomic<int> g_next_scratch_key{0};
}  // namespace

ScratchRegistryKey::ScratchRegistryKey() {
  path_ = L"Software\\VyroTestScratch-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(g_next_scratch_key.fetch_add(1));
  const LONG result =
      ::RegCreateKeyExW(root(), path_.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  // A failed creation does not stop the constructor; key_ stays null and the destructor then has
  // nothing to delete.
  EXPECT_EQ(result, ERROR_SUCCESS) << "creating the scratch key";
}

ScratchRegistryKey::~ScratchRegistryKey() {
  if (!key_) return;
  ::RegCloseKey(key_);
  // Deletes the key itself along with its subkeys and values.
  EXPECT_EQ(::RegDeleteTreeW(root(), path_.c_str()), ERROR_SUCCESS);
}

void ScratchRegistryKey::SetRaw(const wchar_t* name, DWORD type, const void* data,
                                size_t size) {
  ASSERT_EQ(::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size)),
            ERROR_SUCCESS)
      << "setting a scratch value";
}

void ScratchRegistryKey::SetDword(const wchar_t* name, DWORD value) {
  SetRaw(name, REG_DWORD, &value, sizeof(value));
}

void ScratchRegistryKey::SetText(const wchar_t* name, std::wstring_view text, DWORD type) {
  // The copy supplies the NUL that a view may lack. Sizes are in bytes: "ab" stores (2 + 1) * 2 =
  // 6.
  std::wstring terminated(text);
  SetRaw(name, type, terminated.c_str(), (terminated.size() + 1) * sizeof(wchar_t));
}

}  // namespace base::test
