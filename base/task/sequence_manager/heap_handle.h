// HeapHandle: the position of an element inside the heap that holds it, so
// that the element can be removed directly instead of searched for.
//
// A signed 64-bit index; the invalid handle (all bits set, -1) means "not
// in a heap". A plain value.
#ifndef BASE_TASK_SEQUENCE_MANAGER_HEAP_HANDLE_H_
#define BASE_TASK_SEQUENCE_MANAGER_HEAP_HANDLE_H_

#include <cstdint>

namespace base::sequence_manager {

class HeapHandle {
 public:
  constexpr HeapHandle() = default;
  explicit constexpr HeapHandle(int64_t index) : index_(index) {}

  static constexpr HeapHandle Invalid() { return HeapHandle(); }

  constexpr bool IsValid() const { return index_ != kInvalidIndex; }
  constexpr int64_t index() const { return index_; }

  friend constexpr bool operator==(HeapHandle, HeapHandle) = default;

 private:
  static constexpr int64_t kInvalidIndex = -1;

  int64_t index_ = kInvalidIndex;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_HEAP_HANDLE_H_
