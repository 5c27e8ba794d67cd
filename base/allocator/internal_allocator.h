// A standard-library allocator over the allocator's internal root, for the
// containers of the allocator's own bookkeeping (the scanner's worklists,
// root maps and statistics), which must never reach malloc.
#ifndef BASE_ALLOCATOR_INTERNAL_ALLOCATOR_H_
#define BASE_ALLOCATOR_INTERNAL_ALLOCATOR_H_

#include <cstddef>

#include "base/allocator/allocator_root.h"

namespace base::allocator {

template <typename T>
struct InternalAllocator {
  using value_type = T;

  constexpr InternalAllocator() = default;
  template <typename U>
  constexpr InternalAllocator(const InternalAllocator<U>&) {}

  T* allocate(size_t count) { return static_cast<T*>(InternalAlloc(count * sizeof(T))); }
  void deallocate(T* pointer, size_t) { InternalFree(pointer); }

  template <typename U>
  bool operator==(const InternalAllocator<U>&) const {
    return true;
  }
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_INTERNAL_ALLOCATOR_H_
