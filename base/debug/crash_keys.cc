/*
 * Routes crash key writes to one process-wide store pointer and turns each CrashKeyId into a key
 * allocated on demand. GetCrashKey picks a getter from an array built at compile time, and that
 * getter allocates its key from the definitions table on its first call. The scoped classes and
 * SetCrashKeys go through SetCrashKey and ClearCrashKey, which load the store again on each call,
 * so a key is cleared through whichever store is installed at that moment.
 */
#include "base/debug/crash_keys.h"

#include <array>
#include <atomic>
#include <utility>

#include "base/check.h"

namespace base {

namespace {

// Not owned: nothing here deletes a store. The acquire load pairs with the exchange, so a thread
// that sees a new pointer also sees the writes made before it was installed.
std::atomic<CrashKeyStore*> g_crash_key_store{nullptr};

// Every named key of the library, in CrashKeyId order.
constexpr CrashKeyDefinition kCrashKeyDefinitions[] = {
    {"LOG_FATAL", 1024},
    {"Logging-DUMP_WILL_BE_CHECK_MESSAGE", 1024},
    {"Logging-NOTREACHED_MESSAGE", 1024},
    {"Logging-FATAL_MILESTONE", 32},
    {"DumpWithoutCrashing-file", 256},
    {"DumpWithoutCrashing-line", 32},
    {"create_thread_last_error", 32},
    {"FeatureList-feature-accessed-too-early", 256},
    {"FeatureList-early-access-allow-list", 32},
    {"WindowsVersion-major", 32},
    {"WindowsVersion-minor", 32},
    {"WindowsVersion-build", 32},
    {"SampleVector-min", 32},
    {"SampleVector-max", 32},
    {"SampleVector-range_min", 32},
    {"SampleVector-range_max", 32},
    {"PersistentSampleMap-corrupted", 32},
    {"PersistentMemoryAllocator-file_name", 256},
    {"PersistentMemoryAllocator-cookie", 32},
    {"PersistentMemoryAllocator-corrupted", 32},
    {"PersistentMemoryAllocator-freeptr", 32},
    {"PersistentMemoryAllocator-full", 32},
    {"PersistentMemoryAllocator-mem_page_", 32},
    {"PersistentMemoryAllocator-mem_size_", 32},
    {"PersistentMemoryAllocator-page_free", 32},
    {"PersistentMemoryAllocator-raced", 32},
    {"PersistentMemoryAllocator-ref", 32},
    {"PersistentMemoryAllocator-ref_after", 32},
    {"PersistentMemoryAllocator-ref_before", 32},
    {"PersistentMemoryAllocator-ref_found", 32},
    {"PersistentMemoryAllocator-req_size", 32},
    {"PersistentMemoryAllocator-size", 32},
    {"PersistentMemoryAllocator-size_", 32},
    {"PersistentMemoryAllocator-type_", 32},
    {"PersistentMemoryAllocator-type_id", 32},
};

constexpr size_t kCrashKeyCount = static_cast<size_t>(CrashKeyId::kCount);
// This compares lengths only. Two swapped table rows would still compile and give both ids the
// wrong name and size.
static_assert(std::size(kCrashKeyDefinitions) == kCrashKeyCount,
              "one table entry per CrashKeyId");

// One function-local static per key: allocated by the first caller, once.
template <size_t kIndex>
CrashKey* NamedCrashKey() {
  // The pointer outlasts a change of store: a key made by one store is still returned after
  // another is installed.
  static CrashKey* const key = AllocateCrashKey(kCrashKeyDefinitions[kIndex].name,
                                                kCrashKeyDefinitions[kIndex].max_value_size);
  return key;
}

template <size_t... kIndices>
constexpr auto MakeNamedCrashKeyGetters(std::index_sequence<kIndices...>) {
  // Taking the addresses instantiates one getter per index but calls none, so building the array
  // allocates no key.
  return std::array<CrashKey* (*)(), sizeof...(kIndices)>{&NamedCrashKey<kIndices>...};
}

constexpr auto kNamedCrashKeyGetters =
    MakeNamedCrashKeyGetters(std::make_index_sequence<kCrashKeyCount>());

}  // namespace

CrashKeyStore* GetCrashKeyStore() { return g_crash_key_store.load(std::memory_order_acquire); }

CrashKeyStore* SetCrashKeyStoreForTesting(CrashKeyStore* store) {
  return g_crash_key_store.exchange(store, std::memory_order_acq_rel);
}

CrashKey* AllocateCrashKey(const char* name, size_t max_value_size) {
  // A single load into a local, so the null test and the call use the same pointer even if another
  // thread swaps the store in between.
  CrashKeyStore* store = GetCrashKeyStore();
  return store ? store->Allocate(name, max_value_size) : nullptr;
}

void SetCrashKey(CrashKey* key, std::string_view value) {
  if (!key) return;
  if (CrashKeyStore* store = GetCrashKeyStore()) store->Set(key, value);
}

void ClearCrashKey(CrashKey* key) {
  if (!key) return;
  if (CrashKeyStore* store = GetCrashKeyStore()) store->Clear(key);
}

ScopedCrashKey::ScopedCrashKey(CrashKey* key, std::string_view value) : key_(key) {
  SetCrashKey(key_.get(), value);
}

ScopedCrashKey::~ScopedCrashKey() {
  // Clear first: once key_ is null, ClearCrashKey would return without reaching the store.
  ClearCrashKey(key_.get());
  key_ = nullptr;
}

void SetCrashKeys(std::initializer_list<CrashKeyValue> keys) {
  for (const CrashKeyValue& key : keys) SetCrashKey(GetCrashKey(key.id), key.value);
}

ScopedCrashKeys::ScopedCrashKeys(std::initializer_list<CrashKeyValue> keys) {
  // Must come before the loop, which fills keys_ without a bounds test of its own: 12 pairs fit,
  // 13 fail here.
  CHECK(keys.size() <= kMaxKeys) << keys.size() << " scoped crash keys";
  for (const CrashKeyValue& key : keys) {
    keys_[count_] = GetCrashKey(key.id);
    // A null key still takes a slot, so count_ equals the number of pairs whether or not a store
    // is installed.
    SetCrashKey(keys_[count_].get(), key.value);
    ++count_;
  }
}

ScopedCrashKeys::~ScopedCrashKeys() {
  while (count_ > 0) {
    // Decremented before use, because count_ is one past the last filled slot: three pairs are
    // cleared as slots 2, 1, 0.
    --count_;
    ClearCrashKey(keys_[count_].get());
    keys_[count_] = nullptr;
  }
}

const CrashKeyDefinition& GetCrashKeyDefinition(CrashKeyId id) {
  // The id must be below kCount, which is the length of the table and not an index into it.
  return kCrashKeyDefinitions[static_cast<size_t>(id)];
}

CrashKey* GetCrashKey(CrashKeyId id) {
  return kNamedCrashKeyGetters[static_cast<size_t>(id)]();
}

}  // namespace base
