// Crash keys: named facts written for a crash report.
//
//   ScopedCrashKey key(GetCrashKey(CrashKeyId::kDumpWithoutCrashingFile), file);
//
// Keys are written through a CrashKeyStore that an embedder provides. The
// library installs none; while none is installed every key is null and
// setting or clearing a key does nothing, so every operation here is safe to
// call at any time.
//
// Each named key is allocated once per process, on first use, through a
// thread-safe function-local static, with the fixed name and maximum value
// size of the table below. A key allocated while no store is installed stays
// null for the life of the process.
//
// Any thread may allocate, set and clear keys; the store must accept
// concurrent calls.
#ifndef BASE_DEBUG_CRASH_KEYS_H_
#define BASE_DEBUG_CRASH_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/allocator/guarded_ptr.h"

namespace base {

// An opaque key made by the store; only pointers to it are handled.
class CrashKey;

// The crash-key implementation. Slot order after the destructor: allocate,
// set, clear.
class CrashKeyStore {
 public:
  virtual ~CrashKeyStore() = default;
  virtual CrashKey* Allocate(const char* name, size_t max_value_size) = 0;
  virtual void Set(CrashKey* key, std::string_view value) = 0;
  virtual void Clear(CrashKey* key) = 0;
};

// The installed store, or null.
CrashKeyStore* GetCrashKeyStore();

// Installs `store` (null removes it) and returns the previous one. The
// library itself never installs a store; tests do.
CrashKeyStore* SetCrashKeyStoreForTesting(CrashKeyStore* store);

// Through the store's allocate operation; null without a store.
CrashKey* AllocateCrashKey(const char* name, size_t max_value_size);

// Through the store's set and clear operations, only when both the key and
// the store exist.
void SetCrashKey(CrashKey* key, std::string_view value);
void ClearCrashKey(CrashKey* key);

// Sets a key for the lifetime of the scope and clears it at the end.
class ScopedCrashKey {
 public:
  ScopedCrashKey(CrashKey* key, std::string_view value);
  ~ScopedCrashKey();
  ScopedCrashKey(const ScopedCrashKey&) = delete;
  ScopedCrashKey& operator=(const ScopedCrashKey&) = delete;

 private:
  GuardedPtr<CrashKey> key_;
};

// The named keys of the library.
enum class CrashKeyId {
  kLogFatal,
  kLoggingDumpWillBeCheckMessage,
  kLoggingNotReachedMessage,
  kLoggingFatalMilestone,
  kDumpWithoutCrashingFile,
  kDumpWithoutCrashingLine,
  kCreateThreadLastError,
  kFeatureListFeatureAccessedTooEarly,
  kFeatureListEarlyAccessAllowList,
  kWindowsVersionMajor,
  kWindowsVersionMinor,
  kWindowsVersionBuild,
  kSampleVectorMin,
  kSampleVectorMax,
  kSampleVectorRangeMin,
  kSampleVectorRangeMax,
  kPersistentSampleMapCorrupted,
  kPersistentMemoryAllocatorFileName,
  kPersistentMemoryAllocatorCookie,
  kPersistentMemoryAllocatorCorrupted,
  kPersistentMemoryAllocatorFreeptr,
  kPersistentMemoryAllocatorFull,
  kPersistentMemoryAllocatorMemPage,
  kPersistentMemoryAllocatorMemSize,
  kPersistentMemoryAllocatorPageFree,
  kPersistentMemoryAllocatorRaced,
  kPersistentMemoryAllocatorRef,
  kPersistentMemoryAllocatorRefAfter,
  kPersistentMemoryAllocatorRefBefore,
  kPersistentMemoryAllocatorRefFound,
  kPersistentMemoryAllocatorReqSize,
  kPersistentMemoryAllocatorSize,
  kPersistentMemoryAllocatorSizeUnderscore,
  kPersistentMemoryAllocatorTypeUnderscore,
  kPersistentMemoryAllocatorTypeId,
  kCount,
};

struct CrashKeyDefinition {
  const char* name;
  size_t max_value_size;
};

// The name and maximum value size of a named key.
const CrashKeyDefinition& GetCrashKeyDefinition(CrashKeyId id);

// The named key, allocated on first use (null without a store then).
CrashKey* GetCrashKey(CrashKeyId id);

// A named key and the value a report gives it.
struct CrashKeyValue {
  CrashKeyId id;
  std::string_view value;
};

// Sets each named key to its value, in the order given; the keys stay set.
//
//   SetCrashKeys({{CrashKeyId::kSampleVectorMin, IntToString(min)},
//                 {CrashKeyId::kSampleVectorMax, Int64ToString(max)}});
void SetCrashKeys(std::initializer_list<CrashKeyValue> keys);

// Sets each named key to its value, in the order given, for the lifetime of
// the scope, and clears them at its end in the reverse order: the same as
// one ScopedCrashKey a pair, declared in that order. The values are copied
// by the store, so temporaries will do.
//
//   ScopedCrashKeys keys({{CrashKeyId::kWindowsVersionMajor, UintToString(major)},
//                         {CrashKeyId::kWindowsVersionMinor, UintToString(minor)}});
//   DumpWithoutCrashing(...);
class ScopedCrashKeys {
 public:
  // At most kMaxKeys pairs.
  static constexpr size_t kMaxKeys = 12;

  explicit ScopedCrashKeys(std::initializer_list<CrashKeyValue> keys);
  ~ScopedCrashKeys();
  ScopedCrashKeys(const ScopedCrashKeys&) = delete;
  ScopedCrashKeys& operator=(const ScopedCrashKeys&) = delete;

 private:
  GuardedPtr<CrashKey> keys_[kMaxKeys];
  size_t count_ = 0;
};

}  // namespace base

#endif  // BASE_DEBUG_CRASH_KEYS_H_
