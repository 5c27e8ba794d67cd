#include "base/win/scoped_com_apartment.h"

#include <atomic>
#include <new>

#include "base/process/terminate_on_no_memory.h"

namespace base::win {

namespace {

// ERROR_NOT_ENOUGH_MEMORY as an HRESULT.
constexpr HRESULT kOutOfMemoryResult = static_cast<HRESULT>(0x80070008u);

constinit std::atomic<internal::CoInitializeExFunction> g_co_initialize_ex_for_testing{nullptr};

HRESULT InitializeCom(DWORD flags) {
  internal::CoInitializeExFunction function =
      g_co_initialize_ex_for_testing.load(std::memory_order_acquire);
  return function ? function(nullptr, flags) : ::CoInitializeEx(nullptr, flags);
}

}  // namespace

ScopedComApartment ScopedComApartment::CreateSingleThreaded(bool keep_apartment) {
  return ScopedComApartment(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, keep_apartment,
                            /*out_of_memory_is_fatal=*/true);
}

ScopedComApartment ScopedComApartment::CreateMultiThreaded(bool keep_apartment) {
  return ScopedComApartment(COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, keep_apartment,
                            /*out_of_memory_is_fatal=*/false);
}

ScopedComApartment::ScopedComApartment(DWORD flags, bool keep_apartment,
                                       bool out_of_memory_is_fatal) {
  if (keep_apartment) keeper_ = new (std::nothrow) ComApartmentKeeper(flags);
  result_ = InitializeCom(flags);
  if (out_of_memory_is_fatal && result_ == kOutOfMemoryResult) TerminateOnNoMemory();
}

ScopedComApartment::~ScopedComApartment() {
  // The keeper goes first, so that the uninitialisation below really ends
  // the apartment. It is revoked even after a failed initialisation: COM
  // holds it registered otherwise and it would go on re-initialising the
  // thread.
  ComApartmentKeeper* keeper = keeper_.get();
  keeper_ = nullptr;
  if (keeper) {
    keeper->Revoke();
    keeper->Release();
  }
  if (Succeeded()) ::CoUninitialize();
}

bool ScopedComApartment::Succeeded() const { return result_ >= 0; }

namespace internal {

CoInitializeExFunction SetCoInitializeExForTesting(CoInitializeExFunction function) {
  return g_co_initialize_ex_for_testing.exchange(function, std::memory_order_acq_rel);
}

}  // namespace internal

}  // namespace base::win
