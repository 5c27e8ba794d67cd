/*
 * Creates product keys on demand, caches their handles in the owning object and deletes the trees
 * when that object ends. Both classes also delete first, so leftovers of a run that died do not
 * reach the next test. For in-process tests a copy of the current platform table is installed,
 * whose root lookup is a plain function without an object; it finds the live TestRegistryRoots
 * through g_roots, so one such object at a time can be served.
 */
#include "brevand/test/product_registry.h"

#include "gtest/gtest.h"

namespace brevand {
namespace test {

namespace {

constexpr wchar_t kProductKey[] = L"Software\\Vantorel";

TestRegistryRoots* g_roots = nullptr;

HKEY CreateKey(HKEY root, const std::wstring& path, REGSAM extra) {
  HKEY key = nullptr;
  // RegCreateKeyExW opens the key if it already exists. On failure the caller gets null, so a
  // cached slot stays empty and the next request tries again.
  const LONG error =
      RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | extra,
                      nullptr, &key, nullptr);
  EXPECT_EQ(error, ERROR_SUCCESS) << "creating a test registry key";
  return error == ERROR_SUCCESS ? key : nullptr;
}

void CloseKey(HKEY* key) {
  if (*key) RegCloseKey(*key);
  *key = nullptr;
}

}  // namespace

bool WriteRawString(HKEY key, const wchar_t* name, const std::string& bytes) {
  return RegSetValueExW(key, name, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool WriteString(HKEY key, const wchar_t* name, const std::wstring& text) {
  // The size counts the terminator: "ab" is stored as 3 units, 6 bytes.
  std::string bytes(reinterpret_cast<const char*>(text.c_str()),
                    (text.size() + 1) * sizeof(wchar_t));
  return WriteRawString(key, name, bytes);
}

bool WriteDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&value),
                        sizeof(value)) == ERROR_SUCCESS;
}

ScopedProductKeys::ScopedProductKeys() {
  lock_ = CreateMutexW(nullptr, FALSE, L"brevand-tests-product-keys");
  EXPECT_NE(lock_, nullptr);
  if (lock_) {
    const DWORD wait = WaitForSingleObject(lock_, INFINITE);
    // WAIT_ABANDONED also grants ownership: an earlier holder died without releasing the mutex,
    // and RemoveKeys clears what it left.
    EXPECT_TRUE(wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED);
  }
  RemoveKeys();
}

ScopedProductKeys::~ScopedProductKeys() {
  // The keys must go while the mutex is held; after the release, this could delete keys another
  // process has just made.
  RemoveKeys();
  if (lock_) {
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }
}

HKEY ScopedProductKeys::Key(RegistryRoot root) {
  if (root == RegistryRoot::kCurrentUser) {
    if (!user_) user_ = CreateKey(HKEY_CURRENT_USER, kProductKey, 0);
    return user_;
  }
  if (!machine_) {
    machine_ = CreateKey(HKEY_LOCAL_MACHINE, kProductKey, KEY_WOW64_32KEY);
  }
  return machine_;
}

void ScopedProductKeys::RemoveKeys() {
  // Closing also nulls the handles, so a later Key() creates the key anew and does not return a
  // handle to a deleted one.
  CloseKey(&user_);
  CloseKey(&machine_);
  RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
  HKEY software = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0,
                    KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                    &software) == ERROR_SUCCESS) {
    RegDeleteTreeW(software, L"Vantorel");
    RegCloseKey(software);
  }
}

TestRegistryRoots::TestRegistryRoots() {
  path_ = L"Software\\BrevandTests\\" + std::to_wstring(GetCurrentProcessId());
  // Windows reuses process ids, so an earlier process may have left a tree at this path.
  RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  user_ = CreateKey(HKEY_CURRENT_USER, path_ + L"\\user", 0);
  machine_ = CreateKey(HKEY_CURRENT_USER, path_ + L"\\machine", 0);
  platform_ = CurrentStubPlatform();
  platform_.registry_root = &TestRegistryRoots::PlatformRoot;
  // Set before the table is installed, so a lookup through it finds the object; the destructor
  // undoes the two in reverse order.
  g_roots = this;
  previous_ = SetStubPlatformForTesting(&platform_);
}

TestRegistryRoots::~TestRegistryRoots() {
  SetStubPlatformForTesting(previous_);
  g_roots = nullptr;
  CloseKey(&user_product_);
  CloseKey(&machine_product_);
  CloseKey(&user_);
  CloseKey(&machine_);
  RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
}

HKEY TestRegistryRoots::Root(RegistryRoot root) const {
  return root == RegistryRoot::kLocalMachine ? machine_ : user_;
}

HKEY TestRegistryRoots::ProductKey(RegistryRoot root) {
  HKEY* key =
      root == RegistryRoot::kLocalMachine ? &machine_product_ : &user_product_;
  if (!*key) *key = CreateKey(Root(root), kProductKey, 0);
  return *key;
}

HKEY TestRegistryRoots::PlatformRoot(RegistryRoot root) {
  return g_roots ? g_roots->Root(root) : nullptr;
}

}  // namespace test
}  // namespace brevand
