/*
 * Registers an object with COM, which then calls it around each initialisation and
 * uninitialisation on the thread. The Post callbacks record the reported count, and
 * PreUninitialize adds an initialisation when the last one is about to go. registered_ gates both
 * that step and Revoke.
 */
#include "base/win/com_apartment_keeper.h"

#include <limits>

#include "base/allocator/allocator_shim.h"

namespace base::win {

namespace {

// {00000000-0000-0000-C000-000000000046}
constexpr GUID kIUnknownId = {0x00000000, 0x0000, 0x0000,
                              {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000034-0000-0000-C000-000000000046}
constexpr GUID kIInitializeSpyId = {0x00000034, 0x0000, 0x0000,
                                    {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

}  // namespace

ComApartmentKeeper::ComApartmentKeeper(DWORD flags) : flags_(flags) {
  ULARGE_INTEGER cookie = {};
  // On failure registered_ stays 0, so PreUninitialize adds nothing and Revoke returns at once.
  if (SUCCEEDED(::CoRegisterInitializeSpy(this, &cookie))) {
    cookie_ = cookie.QuadPart;
    registered_ = 1;
  }
}

ComApartmentKeeper::~ComApartmentKeeper() {
  ref_count_.store(kDeletedRefCount, std::memory_order_relaxed);
}

// Being noexcept, a null result makes the new expression skip the constructor, so nothing is
// registered.
void* ComApartmentKeeper::operator new(size_t size, const std::nothrow_t& nothrow) noexcept {
  return allocator::ShimNewNoThrow(size, nothrow);
}

void ComApartmentKeeper::operator delete(void* pointer) noexcept {
  allocator::ShimFree(pointer);
}

HRESULT ComApartmentKeeper::QueryInterface(REFIID iid, void** object) {
  if (SameGuid(iid, kIUnknownId) || SameGuid(iid, kIInitializeSpyId)) {
    AddRef();
    *object = static_cast<IInitializeSpy*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG ComApartmentKeeper::AddRef() {
  int32_t count = ref_count_.load(std::memory_order_relaxed);
  // A failed exchange reloads count, so the maximum is tested again before each try. Once there,
  // the count sticks and Release no longer lowers it.
  while (count != std::numeric_limits<int32_t>::max() &&
         !ref_count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
  }
  return static_cast<ULONG>(count == std::numeric_limits<int32_t>::max() ? count : count + 1);
}

ULONG ComApartmentKeeper::Release() {
  int32_t count = ref_count_.load(std::memory_order_relaxed);
  while (count != std::numeric_limits<int32_t>::max() &&
         !ref_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  if (count == std::numeric_limits<int32_t>::max()) return static_cast<ULONG>(count);
  // count holds the value before the decrement, so 1 means the last reference went. The
  // acquire-release exchange lets the deleting thread see what other threads wrote before their
  // releases.
  if (count == 1) {
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count - 1);
}

HRESULT ComApartmentKeeper::PreInitialize(DWORD, DWORD) { return S_OK; }

HRESULT ComApartmentKeeper::PostInitialize(HRESULT result, DWORD, DWORD new_apartment_count) {
  apartment_count_ = new_apartment_count;
  // COM gives this return value to the caller of CoInitializeEx, so it passes through unchanged.
  return result;
}

// At a count of 1, a successful nested call raises it to 2, and the pending uninitialisation
// brings it back to 1.
HRESULT ComApartmentKeeper::PreUninitialize(DWORD apartment_count) {
  // This uninitialisation would tear the apartment down: initialise once
  // more so that it only takes that reference back.
  if (apartment_count == 1 && registered_) ::CoInitializeEx(nullptr, flags_);
  return S_OK;
}

HRESULT ComApartmentKeeper::PostUninitialize(DWORD new_apartment_count) {
  apartment_count_ = new_apartment_count;
  return S_OK;
}

void ComApartmentKeeper::Revoke() {
  if (!registered_) return;
  ULARGE_INTEGER cookie = {};
  cookie.QuadPart = cookie_;
  ::CoRevokeInitializeSpy(cookie);
  // Members are still written after the revocation, so the caller must hold its own reference
  // until Revoke returns.
  apartment_count_ = 0;
  registered_ = 0;
}

}  // namespace base::win
