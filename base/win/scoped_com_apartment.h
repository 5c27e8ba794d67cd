// ScopedComApartment: COM initialised on the calling thread for the life of
// the object.
//
//   {
//     ScopedComApartment com = ScopedComApartment::CreateSingleThreaded(false);
//     if (!com.Succeeded()) return;
//     ... use COM ...
//   }  // CoUninitialize
//
// CreateSingleThreaded enters a single-threaded apartment,
// CreateMultiThreaded the multithreaded one; both disable OLE1 DDE. Success
// is a non-negative HRESULT, S_FALSE (COM was already initialised in that
// mode) included, and only a successful initialisation is balanced by a
// CoUninitialize at destruction. A single-threaded apartment that fails for
// lack of memory stops the process; any other failure is only reported
// through Succeeded.
//
// With `keep_apartment`, a ComApartmentKeeper is registered first, so that
// a stray uninitialisation elsewhere on the thread cannot tear the
// apartment down while the object lives; a keeper that cannot be allocated
// is simply left out. The keeper is revoked and released at destruction,
// whatever the initialisation gave.
//
// The object belongs to the thread that made it and must be destroyed
// there, after every COM object it used. Neither copied nor moved.
#ifndef BASE_WIN_SCOPED_COM_APARTMENT_H_
#define BASE_WIN_SCOPED_COM_APARTMENT_H_

#include <windows.h>
#include <objbase.h>

#include "base/allocator/guarded_ptr.h"
#include "base/win/com_apartment_keeper.h"

namespace base::win {

class ScopedComApartment {
 public:
  static ScopedComApartment CreateSingleThreaded(bool keep_apartment);
  static ScopedComApartment CreateMultiThreaded(bool keep_apartment);

  ScopedComApartment(const ScopedComApartment&) = delete;
  ScopedComApartment& operator=(const ScopedComApartment&) = delete;
  virtual ~ScopedComApartment();

  // Whether the initialisation's HRESULT is non-negative.
  virtual bool Succeeded() const;

  HRESULT result() const { return result_; }
  // The keeper, or null.
  ComApartmentKeeper* keeper() const { return keeper_.get(); }

 private:
  // Initialises with `flags`, which a keeper also uses.
  ScopedComApartment(DWORD flags, bool keep_apartment, bool out_of_memory_is_fatal);

  HRESULT result_;
  GuardedPtr<ComApartmentKeeper> keeper_;
};

namespace internal {

// The initialisation call, for tests that need a given result.
using CoInitializeExFunction = HRESULT (*)(LPVOID reserved, DWORD flags);
// Installs `function` (null restores CoInitializeEx); returns the previous
// one. Tests only, while no apartment is being made.
CoInitializeExFunction SetCoInitializeExForTesting(CoInitializeExFunction function);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_COM_APARTMENT_H_
