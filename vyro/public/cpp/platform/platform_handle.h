// PlatformHandle: the IPC core's owned platform handle, a Windows handle or
// nothing.
//
//   PlatformHandle handle(base::win::ScopedHandle(::CreateEventW(...)));
//   if (!handle.is_valid()) ...
//   VyroPlatformHandle record;
//   handle.ExportTo(&record);  // the record now owns the handle
//
// The kind says what the holder was made from; the holder is valid only when
// it also holds a handle value (neither 0 nor INVALID_HANDLE_VALUE), so a
// kind-1 holder may be empty. Move-only; the moved-from holder is kind 0 and
// empty. Destroying or closing a holder closes its handle. One thread at a
// time uses a holder.
#ifndef VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_
#define VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_

#include <windows.h>

#include <cstdint>
#include <utility>

#include "base/win/scoped_handle.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro {

class PlatformHandle {
 public:
  enum class Type : int32_t {
    kNone = 0,
    kHandle = 1,
  };

  // Kind 0, no handle.
  PlatformHandle() = default;
  // Kind 1, taking `handle` (an empty one too).
  explicit PlatformHandle(base::win::ScopedHandle handle)
      : type_(Type::kHandle), handle_(std::move(handle)) {}
  PlatformHandle(PlatformHandle&& other) noexcept;
  PlatformHandle& operator=(PlatformHandle&& other) noexcept;
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;
  ~PlatformHandle() = default;

  Type type() const { return type_; }
  bool is_valid() const { return handle_.is_valid(); }
  // The held value (0 when empty); the holder keeps it.
  HANDLE GetHandle() const { return handle_.get(); }

  // Kind 0; the handle is closed.
  void Close();

  // Kind 0; the handle is given up without being closed and its value
  // returned. For a handle that belongs to someone else: the host, another
  // process, or a message in flight.
  HANDLE Forget();

  // Kind 0; the handle passes to the returned holder.
  base::win::ScopedHandle TakeHandle();

  // Writes the API record: struct_size 16; kind 1 gives type 3 and the low
  // 32 bits of the handle sign-extended (no handle gives 0), and the handle
  // passes to the record; kind 0 gives type 0 and value 0. This holder is
  // left kind 0 and empty.
  void ExportTo(VyroPlatformHandle* out);

  // Reads the API record: struct_size at least 16 and type 3 give kind 1
  // holding the low 32 bits of the value sign-extended (0 and -1 give kind 1
  // with no handle); any other record gives kind 0 with no handle.
  static PlatformHandle ImportFrom(const VyroPlatformHandle* record);

 private:
  Type type_ = Type::kNone;
  base::win::ScopedHandle handle_;
};

static_assert(sizeof(PlatformHandle) == 16, "PlatformHandle is a kind and a handle");

}  // namespace vyro

#endif  // VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_
