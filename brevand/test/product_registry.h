// Registry state for the installer stub's tests.
//
// ScopedProductKeys works on the real product keys of the test prefix
// ("Software\Vantorel" under HKEY_CURRENT_USER, and under HKEY_LOCAL_MACHINE
// in the 32-bit view), which every run of a real stub image reads. All test
// processes of a run share them, so a ScopedProductKeys also holds a lock
// named across processes for its lifetime: stub runs and the keys they see
// are serialized. It removes the keys when it starts and when it ends.
//
// TestRegistryRoots gives in-process tests private stand-ins for the two
// roots, installed through the stub's platform table, so in-process tests
// never touch the real keys.

#ifndef BREVAND_TEST_PRODUCT_REGISTRY_H_
#define BREVAND_TEST_PRODUCT_REGISTRY_H_

#include <windows.h>

#include <string>

#include "brevand/stub_platform.h"

namespace brevand {
namespace test {

// Writes a REG_SZ value of exactly `bytes` (no terminator added).
bool WriteRawString(HKEY key, const wchar_t* name, const std::string& bytes);
// Writes a REG_SZ value holding `text` and its terminator.
bool WriteString(HKEY key, const wchar_t* name, const std::wstring& text);
bool WriteDword(HKEY key, const wchar_t* name, DWORD value);

class ScopedProductKeys {
 public:
  ScopedProductKeys();
  ScopedProductKeys(const ScopedProductKeys&) = delete;
  ScopedProductKeys& operator=(const ScopedProductKeys&) = delete;
  ~ScopedProductKeys();

  // The product key under `root`, created on first use; the machine key is
  // the 32-bit view's.
  HKEY Key(RegistryRoot root);

 private:
  void RemoveKeys();

  HANDLE lock_ = nullptr;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
};

// Private keys that stand in for HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE,
// installed into the stub's platform table for the lifetime of the object.
class TestRegistryRoots {
 public:
  TestRegistryRoots();
  TestRegistryRoots(const TestRegistryRoots&) = delete;
  TestRegistryRoots& operator=(const TestRegistryRoots&) = delete;
  ~TestRegistryRoots();

  // The stand-in root.
  HKEY Root(RegistryRoot root) const;
  // "Software\Vantorel" under the stand-in root, created on first use.
  HKEY ProductKey(RegistryRoot root);

 private:
  static HKEY PlatformRoot(RegistryRoot root);

  std::wstring path_;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
  HKEY user_product_ = nullptr;
  HKEY machine_product_ = nullptr;
  StubPlatform platform_;
  const StubPlatform* previous_ = nullptr;
};

}  // namespace test
}  // namespace brevand

#endif  // BREVAND_TEST_PRODUCT_REGISTRY_H_
