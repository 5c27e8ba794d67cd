// Reference-counted base classes.
//
//   class Channel : public RefCountedThreadSafe<Channel> { ... };
//   RefPtr<Channel> channel = MakeRefCounted<Channel>(...);
//
// RefCountedThreadSafe<T> adds one atomic 32-bit count to T, ahead of T's own
// fields (behind T's virtual-table pointer when T has one). References may
// be added and dropped on any thread; the count changes only by sequentially
// consistent read-modify-write operations. Dropping the last reference
// destroys the object through Traits::Destruct, which deletes it (through
// its virtual destructor, if it has one) unless T names its own traits (a
// class whose objects must be destroyed elsewhere supplies one that calls
// its own destroy-self operation).
//
// RefCounted<T> is the plain form for objects kept on one thread or under
// one lock: a 32-bit count changed with ordinary reads and writes.
//
// A new object's count is 0; the first owning reference (a RefPtr, usually)
// adds the first count. Faults in counting stop the process: adding to a
// saturated count, or releasing a plain count that is already 0.
#ifndef BASE_MEMORY_REF_COUNTED_H_
#define BASE_MEMORY_REF_COUNTED_H_

#include <atomic>
#include <cstdint>

namespace base {

template <typename T>
struct DefaultRefCountedTraits {
  static void Destruct(const T* object) { delete object; }
};

namespace internal {

class RefCountedThreadSafeBase {
 public:
  RefCountedThreadSafeBase(const RefCountedThreadSafeBase&) = delete;
  RefCountedThreadSafeBase& operator=(const RefCountedThreadSafeBase&) = delete;

  bool HasOneRef() const { return ref_count_.load(std::memory_order_seq_cst) == 1; }
  bool HasAtLeastOneRef() const {
    return ref_count_.load(std::memory_order_seq_cst) >= 1;
  }

 protected:
  constexpr RefCountedThreadSafeBase() = default;
  ~RefCountedThreadSafeBase() = default;

  void AddRefImpl() const {
    if (ref_count_.fetch_add(1, std::memory_order_seq_cst) == INT32_MAX) {
      __builtin_trap();
    }
  }
  // True when this dropped the last reference.
  bool ReleaseImpl() const {
    return ref_count_.fetch_sub(1, std::memory_order_seq_cst) == 1;
  }

 private:
  mutable std::atomic<int32_t> ref_count_{0};
};

class RefCountedBase {
 public:
  RefCountedBase(const RefCountedBase&) = delete;
  RefCountedBase& operator=(const RefCountedBase&) = delete;

  bool HasOneRef() const { return ref_count_ == 1; }
  bool HasAtLeastOneRef() const { return ref_count_ >= 1; }

 protected:
  constexpr RefCountedBase() = default;
  ~RefCountedBase() = default;

  void AddRefImpl() const {
    if (++ref_count_ == 0) __builtin_trap();
  }
  // True when the count read back after the release is 0.
  bool ReleaseImpl() const {
    if (ref_count_ == 0) __builtin_trap();
    return --ref_count_ == 0;
  }

 private:
  mutable uint32_t ref_count_ = 0;
};

}  // namespace internal

template <typename T, typename Traits = DefaultRefCountedTraits<T>>
class RefCountedThreadSafe : public internal::RefCountedThreadSafeBase {
 public:
  void AddRef() const { AddRefImpl(); }
  void Release() const {
    if (ReleaseImpl()) Traits::Destruct(static_cast<const T*>(this));
  }

 protected:
  constexpr RefCountedThreadSafe() = default;
  ~RefCountedThreadSafe() = default;
};

template <typename T, typename Traits = DefaultRefCountedTraits<T>>
class RefCounted : public internal::RefCountedBase {
 public:
  void AddRef() const { AddRefImpl(); }
  void Release() const {
    if (ReleaseImpl()) Traits::Destruct(static_cast<const T*>(this));
  }

 protected:
  constexpr RefCounted() = default;
  ~RefCounted() = default;
};

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_H_
