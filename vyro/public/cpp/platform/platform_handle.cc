#include "vyro/public/cpp/platform/platform_handle.h"

#include <utility>

namespace vyro {

namespace {

// A handle value travels as 32 bits: Windows handle values fit in them, and
// the 64-bit value the system expects is their sign extension.
HANDLE HandleFromLow32Bits(uint64_t value) {
  return reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(static_cast<uint32_t>(value))));
}

uint64_t Low32BitsSignExtended(HANDLE handle) {
  return static_cast<uint64_t>(static_cast<int64_t>(
      static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)))));
}

}  // namespace

PlatformHandle::PlatformHandle(PlatformHandle&& other) noexcept
    : type_(other.type_), handle_(std::move(other.handle_)) {
  other.type_ = Type::kNone;
}

PlatformHandle& PlatformHandle::operator=(PlatformHandle&& other) noexcept {
  if (this != &other) {
    type_ = other.type_;
    handle_ = std::move(other.handle_);
    other.type_ = Type::kNone;
  }
  return *this;
}

void PlatformHandle::Close() {
  type_ = Type::kNone;
  handle_.Close();
}

HANDLE PlatformHandle::Forget() {
  type_ = Type::kNone;
  return handle_.Take();
}

base::win::ScopedHandle PlatformHandle::TakeHandle() {
  type_ = Type::kNone;
  return std::move(handle_);
}

void PlatformHandle::ExportTo(VyroPlatformHandle* out) {
  out->struct_size = sizeof(VyroPlatformHandle);
  if (type_ == Type::kHandle) {
    out->type = kVyroPlatformHandleTypeWindowsHandle;
    // An empty holder contains 0, never INVALID_HANDLE_VALUE, so no handle
    // is written as 0.
    out->value = Low32BitsSignExtended(handle_.Take());
  } else {
    out->type = kVyroPlatformHandleTypeInvalid;
    out->value = 0;
  }
  type_ = Type::kNone;
}

// static
PlatformHandle PlatformHandle::ImportFrom(const VyroPlatformHandle* record) {
  if (record->struct_size < sizeof(VyroPlatformHandle) ||
      record->type != kVyroPlatformHandleTypeWindowsHandle) {
    return PlatformHandle();
  }
  // The holder stores nothing for 0 and INVALID_HANDLE_VALUE.
  return PlatformHandle(base::win::ScopedHandle(HandleFromLow32Bits(record->value)));
}

}  // namespace vyro
