// ModuleCache: finds the loaded module (DLL or executable) that holds a
// code address and describes it by base address, size, build id and debug
// file name.
//
//   ModuleCache cache;
//   if (const NativeModule* module = cache.GetModuleForAddress(pc))
//     Use(module->GetBaseAddress(), module->GetBuildId());
//
// A NativeModule is made once per module and kept by the cache, ordered by
// base address; it holds a load reference on its module for as long as it
// lives, so the module's range stays valid. The build id is the GUID of the
// module's CodeView debug record as 32 upper-case hex digits followed by the
// record's age in decimal; the debug basename is the last component of the
// debug file path in that record. A module without such a record (the
// system's own DLLs, images linked without one) has an empty build id and
// basename and is still cached.
//
// A ModuleCache has no lock: one thread uses it at a time. Nothing here
// reports errors: an address outside every module gives null.
#ifndef BASE_PROFILER_MODULE_CACHE_H_
#define BASE_PROFILER_MODULE_CACHE_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/files/wide_path.h"

namespace base {

class NativeModule {
 public:
  // Takes over the load reference `module_handle` holds (released on
  // destruction); a null handle holds none.
  NativeModule(HMODULE module_handle, uintptr_t base_address, uint32_t size,
               std::string build_id, WidePath debug_basename);
  NativeModule(const NativeModule&) = delete;
  NativeModule& operator=(const NativeModule&) = delete;
  virtual ~NativeModule();

  virtual uintptr_t GetBaseAddress() const;
  virtual std::string GetBuildId() const;
  virtual WidePath GetDebugBasename() const;
  virtual size_t GetSize() const;
  virtual bool IsNative() const;

 private:
  HMODULE module_handle_;
  uintptr_t base_address_;
  uint32_t size_;
  std::string build_id_;
  WidePath debug_basename_;
};

// The module that holds `address`, with a load reference of its own; none
// for an address outside the application range or outside every module.
std::unique_ptr<NativeModule> CreateModuleForAddress(uintptr_t address);

// The build id text of a debug record: GUID digits then the age.
std::string BuildIdFromDebugRecord(const GUID& guid, uint32_t age);

class ModuleCache {
 public:
  ModuleCache();
  ModuleCache(const ModuleCache&) = delete;
  ModuleCache& operator=(const ModuleCache&) = delete;
  ~ModuleCache();

  // The module holding `address`, made and cached on first need; the cache
  // keeps ownership.
  const NativeModule* GetModuleForAddress(uintptr_t address);

  size_t native_module_count() const { return native_modules_.size(); }

 private:
  struct ByBaseAddress {
    bool operator()(const std::unique_ptr<const NativeModule>& a,
                    const std::unique_ptr<const NativeModule>& b) const {
      return a->GetBaseAddress() < b->GetBaseAddress();
    }
  };

  std::set<std::unique_ptr<const NativeModule>, ByBaseAddress> native_modules_;
};

}  // namespace base

#endif  // BASE_PROFILER_MODULE_CACHE_H_
