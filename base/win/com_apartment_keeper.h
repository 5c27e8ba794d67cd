// ComApartmentKeeper: a COM initialisation spy that keeps the calling
// thread's COM apartment alive past the uninitialisation that would tear it
// down.
//
//   ComApartmentKeeper* keeper =
//       new (std::nothrow) ComApartmentKeeper(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
//   ... CoInitializeEx / CoUninitialize pairs, and a stray CoUninitialize ...
//   keeper->Revoke();
//   keeper->Release();
//
// Construction registers the keeper with COM for the calling thread. While
// it is registered, an uninitialisation that finds the apartment count at 1
// first initialises COM again with the keeper's flags, so the apartment
// survives it; its owner must Revoke it before its own final CoUninitialize.
// The keeper remembers the apartment count COM last reported.
//
// A COM object: the reference count starts at 1 (the creator's), is atomic
// and saturates at the 32-bit maximum; the release that brings it to 0
// deletes the keeper. Memory comes from the allocator shim's non-throwing
// operator new, so a failed allocation gives null. Everything but the
// reference count is used on the thread that made the keeper.
#ifndef BASE_WIN_COM_APARTMENT_KEEPER_H_
#define BASE_WIN_COM_APARTMENT_KEEPER_H_

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace base::win {

// COM interfaces have no virtual destructor: their objects go through
// Release, never through a delete of the interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ComApartmentKeeper : public IInitializeSpy {
 public:
  // The count left in a deleted keeper.
  static constexpr int32_t kDeletedRefCount = static_cast<int32_t>(0xC0000001u);

  // Registers with COM on the calling thread; `flags` are the COINIT flags
  // to initialise with when keeping the apartment.
  explicit ComApartmentKeeper(DWORD flags);
  ComApartmentKeeper(const ComApartmentKeeper&) = delete;
  ComApartmentKeeper& operator=(const ComApartmentKeeper&) = delete;

  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* pointer) noexcept;

  // IUnknown: answers IUnknown and IInitializeSpy.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IInitializeSpy.
  HRESULT STDMETHODCALLTYPE PreInitialize(DWORD flags, DWORD apartment_count) override;
  HRESULT STDMETHODCALLTYPE PostInitialize(HRESULT result, DWORD flags,
                                           DWORD new_apartment_count) override;
  HRESULT STDMETHODCALLTYPE PreUninitialize(DWORD apartment_count) override;
  HRESULT STDMETHODCALLTYPE PostUninitialize(DWORD new_apartment_count) override;

  // Ends the registration, when there is one.
  void Revoke();

  bool registered() const { return registered_ != 0; }
  DWORD flags() const { return flags_; }
  DWORD apartment_count() const { return apartment_count_; }

 protected:
  // Writes kDeletedRefCount into the count.
  virtual ~ComApartmentKeeper();

 private:
  std::atomic<int32_t> ref_count_{1};
  DWORD flags_;
  DWORD apartment_count_ = 0;
  uint64_t cookie_ = 0;
  uint8_t registered_ = 0;
};
#pragma GCC diagnostic pop

}  // namespace base::win

#endif  // BASE_WIN_COM_APARTMENT_KEEPER_H_
