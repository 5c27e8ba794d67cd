// Weak pointers: references to an object that answer null once the object
// has gone, without keeping it alive.
//
//   class Controller {
//    public:
//     WeakPointer<Controller> AsWeak() { return weak_factory_.GetWeakPointer(); }
//    private:
//     ...
//     WeakPointerFactory<Controller> weak_factory_{this};  // the last member
//   };
//
// A factory and every weak pointer it issued share a WeakValidityFlag: a
// small heap record with an atomic reference count and an "invalidated"
// byte that is set once and never cleared. The factory invalidates its flag
// when it is destroyed or when InvalidateAll() is called (then it starts a
// fresh flag, so later weak pointers are valid again). The flag itself is
// freed when the last reference to it goes, so a weak pointer outlives its
// target safely and then answers null.
//
// Threading: the flag's count may be changed on any thread, so weak
// pointers may be copied, moved and destroyed anywhere. Dereferencing them,
// and invalidating or destroying the factory, must happen on the one
// sequence that owns the target: the "invalidated" byte is written and read
// with plain stores and loads.
#ifndef BASE_MEMORY_WEAK_POINTER_H_
#define BASE_MEMORY_WEAK_POINTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/allocator/guarded_ptr.h"
#include "base/check.h"

namespace base {

class WeakValidityFlag {
 public:
  // A new valid flag holding the one reference of its creator.
  static WeakValidityFlag* Create() { return new WeakValidityFlag(); }

  WeakValidityFlag(const WeakValidityFlag&) = delete;
  WeakValidityFlag& operator=(const WeakValidityFlag&) = delete;

  // Stops the process when the count is saturated.
  void AddRef() {
    if (ref_count_.fetch_add(1, std::memory_order_seq_cst) == INT32_MAX) {
      __builtin_trap();
    }
  }
  // Frees the flag when this was the last reference.
  void Release() {
    if (ref_count_.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
  }
  // True when only one reference exists (for a factory's flag: no weak
  // pointer is outstanding).
  bool HasOneRef() const { return ref_count_.load(std::memory_order_relaxed) == 1; }

  bool IsValid() const { return invalidated_ == 0; }
  void Invalidate() { invalidated_ = 1; }

 private:
  WeakValidityFlag() = default;
  ~WeakValidityFlag() = default;

  std::atomic<int32_t> ref_count_{1};
  uint8_t invalidated_ = 0;
};

// One counted reference to a flag; null when empty.
class WeakFlagRef {
 public:
  constexpr WeakFlagRef() = default;
  // Adds a reference to `flag`.
  explicit WeakFlagRef(WeakValidityFlag* flag) : flag_(flag) {
    if (flag_) flag_->AddRef();
  }
  // Takes over a reference the caller holds (a new flag's first one).
  static WeakFlagRef Adopt(WeakValidityFlag* flag) {
    WeakFlagRef ref;
    ref.flag_ = flag;
    return ref;
  }
  WeakFlagRef(const WeakFlagRef& other) : WeakFlagRef(other.flag_.get()) {}
  WeakFlagRef(WeakFlagRef&& other) noexcept : flag_(std::move(other.flag_)) {}
  WeakFlagRef& operator=(WeakFlagRef other) noexcept {
    std::swap(flag_, other.flag_);
    return *this;
  }
  ~WeakFlagRef() { Reset(); }

  // Drops the reference; the ref is empty afterwards.
  void Reset() {
    WeakValidityFlag* flag = flag_.get();
    flag_ = nullptr;
    if (flag) flag->Release();
  }

  // A flag is held and it has not been invalidated.
  bool IsValid() const { return flag_ && flag_->IsValid(); }
  WeakValidityFlag* flag() const { return flag_.get(); }

 private:
  GuardedPtr<WeakValidityFlag> flag_;
};

template <typename T>
class WeakPointer {
 public:
  constexpr WeakPointer() = default;
  constexpr WeakPointer(std::nullptr_t) {}
  WeakPointer(WeakFlagRef flag_ref, T* target)
      : flag_ref_(std::move(flag_ref)), target_(target) {}

  WeakPointer(const WeakPointer&) = default;
  WeakPointer& operator=(const WeakPointer&) = default;
  // Moving moves the flag reference and copies the target.
  WeakPointer(WeakPointer&& other) noexcept
      : flag_ref_(std::move(other.flag_ref_)), target_(other.target_) {}
  WeakPointer& operator=(WeakPointer&& other) noexcept {
    flag_ref_ = std::move(other.flag_ref_);
    target_ = other.target_;
    return *this;
  }
  template <typename U>
    requires std::is_convertible_v<U*, T*>
  WeakPointer(const WeakPointer<U>& other)
      : flag_ref_(other.flag_ref_), target_(other.target_) {}
  template <typename U>
    requires std::is_convertible_v<U*, T*>
  WeakPointer(WeakPointer<U>&& other) noexcept
      : flag_ref_(std::move(other.flag_ref_)), target_(other.target_) {}

  // The target while the flag is valid, else null.
  T* get() const { return flag_ref_.IsValid() ? target_ : nullptr; }
  T* operator->() const {
    T* target = get();
    CHECK(target);
    return target;
  }
  T& operator*() const { return *operator->(); }
  explicit operator bool() const { return get() != nullptr; }

  // Whether the flag is still valid (the target may still be null).
  bool IsValid() const { return flag_ref_.IsValid(); }
  // True when no flag is held: a null weak pointer, never issued.
  bool IsEmpty() const { return flag_ref_.flag() == nullptr; }
  // The stored target whatever the flag says, for comparing identities and
  // for detecting a target that went away while still referenced. Never
  // dereference it.
  T* target_unchecked() const { return target_; }

  void reset() {
    flag_ref_.Reset();
    target_ = nullptr;
  }

 private:
  template <typename U>
  friend class WeakPointer;

  WeakFlagRef flag_ref_;
  T* target_ = nullptr;
};

namespace internal {

// The untyped part of a factory: its reference to the current flag and the
// owner's address.
class WeakPointerFactoryBase {
 public:
  WeakPointerFactoryBase(const WeakPointerFactoryBase&) = delete;
  WeakPointerFactoryBase& operator=(const WeakPointerFactoryBase&) = delete;

  // A new reference to the current flag.
  WeakFlagRef NewFlagRef() const { return WeakFlagRef(flag_.flag()); }

  // Invalidates every weak pointer issued so far and starts a fresh flag for
  // those issued afterwards.
  void InvalidateAll();

  // Whether any weak pointer to the current flag is outstanding.
  bool HasWeakPointers() const { return !flag_.flag()->HasOneRef(); }

 protected:
  explicit WeakPointerFactoryBase(void* target);
  // Clears the target, invalidates the current flag and drops the
  // factory's reference to it.
  ~WeakPointerFactoryBase();

  void* target() const { return target_; }

 private:
  WeakFlagRef flag_;
  void* target_;
};

}  // namespace internal

template <typename T>
class WeakPointerFactory : public internal::WeakPointerFactoryBase {
 public:
  explicit WeakPointerFactory(T* target) : WeakPointerFactoryBase(target) {}

  WeakPointer<T> GetWeakPointer() const {
    return WeakPointer<T>(NewFlagRef(), static_cast<T*>(target()));
  }
};

}  // namespace base

#endif  // BASE_MEMORY_WEAK_POINTER_H_
