// StackTopRegistry: the process-wide record of where each library thread's
// stack begins, for the allocator's conservative scanner.
//
// The library's thread entry registers the calling thread with the value of
// GetCurrentStackAddress() before it runs the thread's main function and
// unregisters it afterwards; the scanner looks the current thread up to know
// how far up its stack a scan must reach. Threads the library did not start
// have no entry.
//
// All operations may be called from any thread; each takes the registry's
// lock for the whole map operation, node allocation included. The registry
// is constant-initialised, made usable on first use and never destroyed. Its
// map memory comes from the allocator's internal root.
#ifndef BASE_ALLOCATOR_STACK_TOP_REGISTRY_H_
#define BASE_ALLOCATOR_STACK_TOP_REGISTRY_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "base/allocator/spin_block_lock.h"

namespace base::allocator {

// The address of this function's own frame record (where it saved its
// caller's frame pointer): a stack address just below the caller's frame.
__attribute__((noinline)) void* GetCurrentStackAddress();

namespace internal {

// A chained hash map from thread id to stack top whose load factor never
// exceeds 1.0 (the bucket array doubles before an insert would pass it).
// Not thread-safe; the registry serialises it.
class StackTopMap {
 public:
  constexpr StackTopMap() = default;
  StackTopMap(const StackTopMap&) = delete;
  StackTopMap& operator=(const StackTopMap&) = delete;
  // Trivial: the process-wide registry's map is never destroyed. A map that
  // goes away (in tests) is emptied first with Clear().
  ~StackTopMap() = default;

  // Adds id -> stack_top unless id already has an entry, which then stays
  // unchanged. Returns whether it added one. A failed allocation of the map's
  // memory stops the process.
  bool Insert(uint32_t id, void* stack_top);
  // Removes id's entry; returns whether there was one.
  bool Erase(uint32_t id);
  // The stack top registered for id, or null.
  void* Find(uint32_t id) const;
  // Frees every node and the bucket array.
  void Clear();

  size_t size() const { return size_; }
  size_t bucket_count() const { return bucket_count_; }
  // Where the bucket array lives, for tests.
  const void* buckets_for_testing() const { return buckets_; }

 private:
  struct Node {
    uint32_t id;
    void* stack_top;
    Node* next;
  };

  // Windows thread ids are multiples of 4, so the id is mixed before it
  // picks a bucket.
  static size_t Hash(uint32_t id) {
    uint32_t h = id * 0x9E3779B1u;
    return h ^ (h >> 16);
  }
  size_t BucketOf(uint32_t id) const { return Hash(id) & (bucket_count_ - 1); }
  void Grow();

  Node** buckets_ = nullptr;
  size_t bucket_count_ = 0;  // zero or a power of two
  size_t size_ = 0;
};

}  // namespace internal

class StackTopRegistry {
 public:
  // The process's registry.
  static StackTopRegistry& Get();

  constexpr StackTopRegistry() = default;
  StackTopRegistry(const StackTopRegistry&) = delete;
  StackTopRegistry& operator=(const StackTopRegistry&) = delete;

  // Records GetCurrentThreadId() -> stack_top; an existing entry for the
  // calling thread is kept unchanged.
  void RegisterCurrentThread(void* stack_top);
  // Erases the calling thread's entry; nothing when there is none.
  void UnregisterCurrentThread();
  // The calling thread's stack top, or null when it is not registered.
  void* GetCurrentThreadStackTop() const;

 private:
  mutable SpinBlockLock lock_;
  internal::StackTopMap map_;
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_STACK_TOP_REGISTRY_H_
