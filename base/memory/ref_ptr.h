// RefPtr<T>: an owning pointer to a reference-counted object (any T with
// AddRef() and Release(), such as RefCountedThreadSafe or RefCounted).
//
// Holding a non-null RefPtr holds one reference; copying adds one, moving
// transfers it, and reset or destruction drops it. Like a raw pointer, one
// RefPtr is used by one thread at a time; RefPtrs to a thread-safe object may
// live on different threads.
#ifndef BASE_MEMORY_REF_PTR_H_
#define BASE_MEMORY_REF_PTR_H_

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/allocator/guarded_ptr.h"

namespace base {

template <typename T>
class RefPtr {
 public:
  using element_type = T;

  constexpr RefPtr() = default;
  constexpr RefPtr(std::nullptr_t) {}
  // Adds a reference to `object` (when not null).
  RefPtr(T* object) : object_(object) {  // NOLINT: implicit by design
    if (object_) object_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.get()) {}
  RefPtr(RefPtr&& other) noexcept : object_(std::move(other.object_)) {}
  template <typename U>
    requires std::is_convertible_v<U*, T*>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.get()) {}
  template <typename U>
    requires std::is_convertible_v<U*, T*>
  RefPtr(RefPtr<U>&& other) noexcept : object_(other.Leak()) {}
  ~RefPtr() { reset(); }

  RefPtr& operator=(RefPtr other) noexcept {
    swap(other);
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Drops the reference; the pointer is null afterwards.
  void reset() {
    T* object = object_.get();
    object_ = nullptr;
    if (object) object->Release();
  }

  void swap(RefPtr& other) noexcept { std::swap(object_, other.object_); }

  T* get() const { return object_.get(); }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  explicit operator bool() const { return object_ != nullptr; }

  template <typename U>
  bool operator==(const RefPtr<U>& other) const {
    return get() == other.get();
  }
  bool operator==(const T* other) const { return get() == other; }
  bool operator==(std::nullptr_t) const { return !object_; }

 private:
  template <typename U>
  friend class RefPtr;

  // Hands the reference to the caller.
  T* Leak() {
    T* object = object_.get();
    object_ = nullptr;
    return object;
  }

  GuardedPtr<T> object_;
};

// A new T that a RefPtr owns from the start.
template <typename T, typename... Args>
RefPtr<T> MakeRefCounted(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_MEMORY_REF_PTR_H_
