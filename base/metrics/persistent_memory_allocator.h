// PersistentMemoryAllocator: typed, never-freed records in one flat memory
// segment that several processes may share.
//
// Only the type is declared so far: its owners can hold and destroy one, but
// nothing in the library creates or attaches a segment yet, so every owner's
// pointer stays null.
#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

namespace base {

class PersistentMemoryAllocator {
 public:
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator& operator=(const PersistentMemoryAllocator&) = delete;
  virtual ~PersistentMemoryAllocator() = default;

 protected:
  PersistentMemoryAllocator() = default;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
