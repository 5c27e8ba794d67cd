/*
 * Turns a code address into a description of the module that contains it. ModuleCache searches its
 * ordered set first and calls CreateModuleForAddress only on a miss, which filters the address,
 * takes a load reference and reads the image's debug record and extent. That reference passes to
 * the NativeModule, whose destructor gives it back, so cached ranges cannot be unloaded and reused
 * while the cache lives. Misses are not remembered: the same unknown address goes through the
 * whole lookup again.
 */
#include "base/profiler/module_cache.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>

#include "base/strings/guid_format.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/pe_image.h"

namespace base {

namespace {

// The lowest and highest application addresses, read once. Two threads may
// both read them the first time; they store the same values.
std::atomic<uintptr_t> g_lowest_address{0};
std::atomic<uintptr_t> g_highest_address{0};

// Both bounds are inclusive. A highest address of 0 means the bounds have not been read yet.
bool IsApplicationAddress(uintptr_t address) {
  uintptr_t highest = g_highest_address.load(std::memory_order_relaxed);
  if (highest == 0) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    g_lowest_address.store(reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress),
                           std::memory_order_relaxed);
    highest = reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress);
    g_highest_address.store(highest, std::memory_order_relaxed);
  }
  return address >= g_lowest_address.load(std::memory_order_relaxed) &&
         address <= highest;
}

}  // namespace

NativeModule::NativeModule(HMODULE module_handle, uintptr_t base_address,
                           uint32_t size, std::string build_id,
                           WidePath debug_basename)
    : module_handle_(module_handle),
      base_address_(base_address),
      size_(size),
      build_id_(std::move(build_id)),
      debug_basename_(std::move(debug_basename)) {}

NativeModule::~NativeModule() {
  // Balances the reference taken by GetModuleHandleExW; the module may unload here if this was the
  // last one.
  if (module_handle_) ::FreeLibrary(module_handle_);
}

uintptr_t NativeModule::GetBaseAddress() const { return base_address_; }
std::string NativeModule::GetBuildId() const { return build_id_; }
WidePath NativeModule::GetDebugBasename() const { return debug_basename_; }
size_t NativeModule::GetSize() const { return size_; }
bool NativeModule::IsNative() const { return true; }

std::string BuildIdFromDebugRecord(const GUID& guid, uint32_t age) {
  std::u16string digits;
  // Drops the braces and dashes so that only the 32 hex digits remain. With the age appended in
  // decimal, {12345678-9ABC-0DEF-0123-456789ABCDEF} and age 0 give
  // 123456789ABC0DEF0123456789ABCDEF0.
  ReplaceCharacters16(FormatGuid16(guid), u"{}-", u"", &digits);
  digits += UintToString16(age);
  return ConvertUtf16ToUtf8(digits);
}

std::unique_ptr<NativeModule> CreateModuleForAddress(uintptr_t address) {
  if (!IsApplicationAddress(address)) return nullptr;
  HMODULE module_handle = nullptr;
  // Without the unchanged-refcount flag this call adds a load reference, so each return below must
  // either free it or hand it to the NativeModule.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(address), &module_handle)) {
    return nullptr;
  }

  std::string build_id;
  WidePath debug_basename;
  GUID guid;
  uint32_t age;
  const char* path;
  size_t path_length;
  if (win::PeImage(module_handle).GetDebugId(&guid, &age, &path, &path_length)) {
    std::u16string wide_path;
    // A path that does not convert leaves both the basename and the build id empty, and the module
    // is still returned.
    if (ConvertUtf8ToUtf16(reinterpret_cast<const uint8_t*>(path), path_length,
                           &wide_path)) {
      debug_basename = WidePath(wide_path).LastComponent();
      build_id = BuildIdFromDebugRecord(guid, age);
    }
  }

  MODULEINFO info;
  if (!::K32GetModuleInformation(::GetCurrentProcess(), module_handle, &info,
                                 sizeof(info))) {
    ::FreeLibrary(module_handle);
    return nullptr;
  }
  return std::make_unique<NativeModule>(
      module_handle, reinterpret_cast<uintptr_t>(info.lpBaseOfDll),
      static_cast<uint32_t>(info.SizeOfImage), std::move(build_id),
      std::move(debug_basename));
}

ModuleCache::ModuleCache() = default;
ModuleCache::~ModuleCache() = default;

const NativeModule* ModuleCache::GetModuleForAddress(uintptr_t address) {
  // Finds the first module that ends above the address. Ranges do not overlap and are sorted by
  // base, so no later module can hold it; the test below rules out an address in the gap before
  // the one found. With modules at 0x1000-0x2000 and 0x5000-0x6000, address 0x3000 finds the
  // second, whose base is too high, and so counts as a miss.
  auto found = std::find_if(native_modules_.begin(), native_modules_.end(),
                            [address](const std::unique_ptr<const NativeModule>& module) {
                              return module->GetBaseAddress() + module->GetSize() > address;
                            });
  if (found != native_modules_.end() && (*found)->GetBaseAddress() <= address) {
    return found->get();
  }
  std::unique_ptr<NativeModule> created = CreateModuleForAddress(address);
  if (!created) return nullptr;
  // A module already cached under that base stays; the new one is dropped.
  return native_modules_.insert(std::move(created)).first->get();
}

}  // namespace base
