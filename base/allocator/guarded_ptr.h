// GuardedPtr<T>: the pointer member type that every subsystem uses for the
// pointers it keeps (members, bound callback arguments, list links).
//
// When the pointee lies in the allocator's guarded pool, a GuardedPtr holds a
// reference on the pointee's slot, so a slot that its owner freed stays
// quarantined until the last reference goes. Any other address (stack
// objects, static data, memory outside the pool) is kept as a plain pointer
// and costs one inline AND and compare per copy and drop.
//
// Same size and layout as a raw pointer. Not thread-safe itself: like a raw
// pointer member, a GuardedPtr is written by one thread at a time; the slot
// reference counts it changes are atomic.
#ifndef BASE_ALLOCATOR_GUARDED_PTR_H_
#define BASE_ALLOCATOR_GUARDED_PTR_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace base::allocator {

// Base address of the guarded pool; all ones until the pool is reserved, so
// no address matches before then.
extern uintptr_t g_guarded_pool_base;
inline constexpr uintptr_t kGuardedPoolSize = uintptr_t{16} << 30;

inline bool IsInGuardedPool(const volatile void* address) {
  return (reinterpret_cast<uintptr_t>(address) & ~(kGuardedPoolSize - 1)) ==
         g_guarded_pool_base;
}

// Only roots with slot reference counts allocate from the guarded pool, and
// no root of this library has them, so outside tests every GuardedPtr ends
// at the pool test. The operations below work for such a root's slots
// (slot_ref_count.h has the count word).

// Adds a reference to the slot holding `address` (which must lie in the
// guarded pool, anywhere inside a slot up to one past its usable bytes);
// returns the address of the slot's count word. Stops the process when the
// count would pass 268,435,455 references.
void* AcquireSlotRef(const volatile void* address);
// Drops one; the last reference to a slot its owner freed frees it (the
// root's quarantined counters fall and the slot goes back to its span).
void ReleaseSlotRef(const volatile void* address);
// Stops the process when `moved` lies outside the slot of `base` (one past
// the end of the usable bytes is allowed); the element size is not used.
void CheckPointerStaysInSlot(const volatile void* base,
                             const volatile void* moved, size_t element_size);
// Before calling through a kept unretained pointer: with the process's
// dangling-pointer check on (nothing turns it on), reports a slot whose
// owner has freed it.
void CheckSlotNotFreed(const volatile void* address);

// Test seam: a stand-in for the pool's reference counting. While installed,
// addresses whose 16 GiB window starts at `pool_base` pass the pool test and
// the three operations above call these instead. Installing null restores
// the real state (the reserved guarded pool's base, or no pool). Tests only, with no other thread
// copying GuardedPtrs at the time.
struct SlotRefOperationsForTesting {
  void* (*acquire)(const volatile void* address);
  void (*release)(const volatile void* address);
  void (*check_stays_in_slot)(const volatile void* base,
                              const volatile void* moved, size_t element_size);
};
void SetGuardedPoolForTesting(uintptr_t pool_base,
                              const SlotRefOperationsForTesting* operations);

}  // namespace base::allocator

namespace base {

template <typename T>
class GuardedPtr {
 public:
  constexpr GuardedPtr() = default;
  constexpr GuardedPtr(std::nullptr_t) {}
  GuardedPtr(T* pointer) : pointer_(pointer) { Acquire(pointer_); }
  GuardedPtr(const GuardedPtr& other) : pointer_(other.pointer_) {
    Acquire(pointer_);
  }
  GuardedPtr(GuardedPtr&& other) noexcept : pointer_(other.pointer_) {
    other.pointer_ = nullptr;
  }
  template <typename U>
    requires std::is_convertible_v<U*, T*>
  GuardedPtr(const GuardedPtr<U>& other) : GuardedPtr(other.get()) {}
  ~GuardedPtr() { Release(pointer_); }

  GuardedPtr& operator=(T* pointer) {
    // The new reference is taken first, so that an old and a new pointer
    // into the same slot never let the slot go in between.
    Acquire(pointer);
    T* old = pointer_;
    pointer_ = pointer;
    Release(old);
    return *this;
  }
  GuardedPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  GuardedPtr& operator=(const GuardedPtr& other) { return *this = other.pointer_; }
  GuardedPtr& operator=(GuardedPtr&& other) noexcept {
    if (this != &other) {
      T* old = pointer_;
      pointer_ = other.pointer_;
      other.pointer_ = nullptr;
      Release(old);
    }
    return *this;
  }

  void reset() {
    T* old = pointer_;
    pointer_ = nullptr;
    Release(old);
  }

  T* get() const { return pointer_; }
  // (Not for untyped pointers, which are only kept and compared.)
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U& operator*() const {
    return *pointer_;
  }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  operator T*() const { return pointer_; }

  // Indexing and advancing stay inside the pointee's slot.
  T* Advanced(ptrdiff_t delta) const {
    T* moved = pointer_ + delta;
    CheckMove(pointer_, moved);
    return moved;
  }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U& operator[](ptrdiff_t index) const {
    return *Advanced(index);
  }

 private:
  static void Acquire(T* pointer) {
    if (allocator::IsInGuardedPool(pointer)) allocator::AcquireSlotRef(pointer);
  }
  // Dropping the reference of a pointee its owner has already freed is what
  // the slot count is for: the compiler cannot know that the slot is still
  // reserved, so its use-after-free warning does not apply here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
  static void Release(T* pointer) {
    if (allocator::IsInGuardedPool(pointer)) allocator::ReleaseSlotRef(pointer);
  }
#pragma GCC diagnostic pop
  static void CheckMove(T* base, T* moved) {
    if (allocator::IsInGuardedPool(base)) {
      allocator::CheckPointerStaysInSlot(base, moved, sizeof(T));
    } else if (allocator::IsInGuardedPool(moved)) {
      __builtin_trap();  // A pointer may not be moved into the pool.
    }
  }

  T* pointer_ = nullptr;
};

}  // namespace base

#endif  // BASE_ALLOCATOR_GUARDED_PTR_H_
