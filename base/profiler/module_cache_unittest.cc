/*
 * Tests the module lookup against real modules: a fixture DLL that has a debug record, and the
 * test executable and kernel32, which have none. Expected values come straight from the loader,
 * K32GetModuleInformation and the PE image rather than from the cache. Pointer equality between
 * lookups shows that a cached module was reused, and native_module_count shows that nothing was
 * added twice or on a miss. The fixture class holds its own load reference, separate from the one
 * a cache takes.
 */
#include "base/profiler/module_cache.h"

#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <string>

#include "base/test/child_process.h"
#include "base/win/pe_image.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr wchar_t kFixtureName[] = L"module_cache_dll_fixture.dll";

using test::TestExecutableDirectory;

// Loads the fixture DLL for the test and unloads it afterwards.
class ModuleCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryW((TestExecutableDirectory() + kFixtureName).c_str());
    ASSERT_TRUE(module_);
    // Two exports of one DLL give two different addresses that must resolve to the same module.
    first_ = reinterpret_cast<uintptr_t>(::GetProcAddress(module_, "ModuleCacheFixtureFirst"));
    second_ = reinterpret_cast<uintptr_t>(::GetProcAddress(module_, "ModuleCacheFixtureSecond"));
    ASSERT_TRUE(first_ && second_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails or when the test has already given up its reference, so
    // the handle may be null.
    if (module_) ::FreeLibrary(module_);
  }

  HMODULE module_ = nullptr;
  uintptr_t first_ = 0;
  uintptr_t second_ = 0;
};

// The build id spelled out field by field from the record, independently
// of the cache's own formatting.
std::string ExpectedBuildId(const GUID& guid, uint32_t age) {
  char text[64];
  // The longest result is 32 digits, a ten-digit age and the terminator, 43 characters, so it fits
  // the buffer.
  std::snprintf(text, sizeof(text), "%08lX%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%u",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7], age);
  return text;
}

TEST_F(ModuleCacheTest, AnAddressInADllMapsToItsModuleOnce) {
  ModuleCache cache;
  const NativeModule* module = cache.GetModuleForAddress(first_);
  ASSERT_TRUE(module);
  // The second address must be found in the set; the same pointer and a count of 1 show that no
  // new module was made.
  EXPECT_EQ(cache.GetModuleForAddress(second_), module);
  EXPECT_EQ(cache.native_module_count(), 1u);

  MODULEINFO info;
  ASSERT_TRUE(::K32GetModuleInformation(::GetCurrentProcess(), module_, &info, sizeof(info)));
  // An HMODULE from LoadLibraryW is the address the image is mapped at, so it can be compared with
  // the base.
  EXPECT_EQ(module->GetBaseAddress(), reinterpret_cast<uintptr_t>(module_));
  EXPECT_EQ(module->GetSize(), info.SizeOfImage);
  EXPECT_TRUE(module->IsNative());
  // The last byte of the image still belongs to it.
  EXPECT_EQ(cache.GetModuleForAddress(module->GetBaseAddress() + module->GetSize() - 1), module);

  GUID guid;
  uint32_t age;
  const char* path;
  size_t path_length;
  ASSERT_TRUE(win::PeImage(module_).GetDebugId(&guid, &age, &path, &path_length));
  EXPECT_EQ(age, 1u);
  const std::string build_id = module->GetBuildId();
  EXPECT_EQ(build_id, ExpectedBuildId(guid, age));
  // 32 GUID digits plus the single digit of age 1.
  ASSERT_EQ(build_id.size(), 33u);
  for (char c : build_id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
  // Only the last component of the recorded path is kept, so the result does not depend on the
  // directory the fixture was linked in.
  EXPECT_EQ(module->GetDebugBasename().value(), u"module_cache_dll_fixture.pdb");
}

TEST_F(ModuleCacheTest, TheCacheHoldsTheModuleLoaded) {
  auto cache = std::make_unique<ModuleCache>();
  ASSERT_TRUE(cache->GetModuleForAddress(first_));
  ::FreeLibrary(module_);
  // The test's reference is gone, so TearDown must not free it again. From here the cache holds
  // the DLL loaded.
  module_ = nullptr;
  EXPECT_TRUE(::GetModuleHandleW(kFixtureName));
  cache.reset();
  // Destroying the cache destroys its NativeModule, which frees the last reference and unloads the
  // DLL.
  EXPECT_FALSE(::GetModuleHandleW(kFixtureName));
}

TEST_F(ModuleCacheTest, ModulesAreKeptInBaseOrder) {
  ModuleCache cache;
  // The address of a function linked into the executable stands for the executable's own code.
  const uintptr_t in_executable = reinterpret_cast<uintptr_t>(&TestExecutableDirectory);
  const NativeModule* dll = cache.GetModuleForAddress(first_);
  const NativeModule* executable = cache.GetModuleForAddress(in_executable);
  ASSERT_TRUE(dll && executable);
  EXPECT_NE(dll, executable);
  // Either module may have the lower base, so both are looked up again to exercise the search on
  // each side of the order.
  EXPECT_EQ(cache.GetModuleForAddress(second_), dll);
  EXPECT_EQ(cache.GetModuleForAddress(in_executable + 1), executable);
  EXPECT_EQ(cache.native_module_count(), 2u);
}

TEST(ModuleCacheNoRecordTest, AModuleWithoutADebugRecordIsStillCached) {
  ModuleCache cache;
  // The test executable is linked without a debug record, and the system's
  // DLLs carry none here.
  const uintptr_t in_executable = reinterpret_cast<uintptr_t>(&TestExecutableDirectory);
  const uintptr_t in_kernel32 = reinterpret_cast<uintptr_t>(&::GetCurrentProcessId);
  for (uintptr_t address : {in_executable, in_kernel32}) {
    const NativeModule* module = cache.GetModuleForAddress(address);
    ASSERT_TRUE(module);
    HMODULE handle = nullptr;
    // The unchanged-refcount flag keeps this check from taking a reference that it would then have
    // to free.
    ASSERT_TRUE(::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                     reinterpret_cast<LPCWSTR>(address), &handle));
    EXPECT_EQ(module->GetBaseAddress(), reinterpret_cast<uintptr_t>(handle));
    EXPECT_GT(module->GetSize(), 0u);
    EXPECT_EQ(module->GetBuildId(), "");
    EXPECT_TRUE(module->GetDebugBasename().empty());
  }
}

TEST(ModuleCacheNoRecordTest, AnAddressOutsideEveryModuleGivesNone) {
  // Private memory lies within the application range but in no module, so it passes the range
  // check and fails in the loader lookup. The values 0, 16 and the highest address are stopped
  // earlier by the range check.
  void* page = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_TRUE(page);
  ModuleCache cache;
  for (uintptr_t address : {uintptr_t{0}, uintptr_t{16}, reinterpret_cast<uintptr_t>(page),
                            ~uintptr_t{0}}) {
    EXPECT_FALSE(cache.GetModuleForAddress(address)) << address;
    EXPECT_FALSE(CreateModuleForAddress(address)) << address;
  }
  EXPECT_EQ(cache.native_module_count(), 0u);
  ::VirtualFree(page, 0, MEM_RELEASE);
}

TEST(ModuleCacheNoRecordTest, BuildIdsSpellTheGuidFieldsThenTheAge) {
  const GUID guid = {0x12345678, 0x9ABC, 0x0DEF,
                     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(BuildIdFromDebugRecord(guid, 0), "123456789ABC0DEF0123456789ABCDEF0");
  // The largest 32-bit age takes ten decimal digits; the age has no padding or separator, so the
  // id's length varies.
  EXPECT_EQ(BuildIdFromDebugRecord(guid, 4294967295u),
            "123456789ABC0DEF0123456789ABCDEF4294967295");
  EXPECT_EQ(BuildIdFromDebugRecord(GUID{}, 12), "0000000000000000000000000000000012");
}

}  // namespace
}  // namespace base
