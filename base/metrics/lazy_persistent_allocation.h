// LazyPersistentAllocation: a record of a persistent memory segment that is
// allocated when first needed and shared through a reference word.
//
//   LazyPersistentAllocation counts(allocator, &record->counts_reference,
//                                   kCountsType, 8 * buckets, 0);
//   std::span<uint8_t> bytes = counts.GetUntyped();   // empty on failure
//
// The reference word is a field of another record (a histogram record's
// counts reference); it is 0 until somebody allocated the record, and
// several lazy allocations may share it with different offsets into the
// record's payload.
//
// No segment is ever attached in this library, so there is no allocator to
// ask: GetUntyped answers an empty span, which the persistent sample sets
// meet by keeping their counts on the heap.
//
// Threading: any thread; the reference word is read atomically.
#ifndef BASE_METRICS_LAZY_PERSISTENT_ALLOCATION_H_
#define BASE_METRICS_LAZY_PERSISTENT_ALLOCATION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/allocator/guarded_ptr.h"

namespace base {

class PersistentMemoryAllocator;

class LazyPersistentAllocation {
 public:
  // A size or offset above 32 bits stops the process.
  LazyPersistentAllocation(PersistentMemoryAllocator* allocator,
                           std::atomic<uint32_t>* reference, uint32_t type_id,
                           size_t size, size_t offset);
  LazyPersistentAllocation(const LazyPersistentAllocation&);
  LazyPersistentAllocation& operator=(const LazyPersistentAllocation&) = delete;
  ~LazyPersistentAllocation();

  // The record's bytes from the offset on, allocating the record when the
  // reference word is 0; empty on failure.
  std::span<uint8_t> GetUntyped() const;

  // The reference word's value: 0 until the record exists.
  uint32_t reference() const;
  size_t offset() const { return offset_; }
  size_t size() const { return size_; }
  uint32_t type_id() const { return type_id_; }

 private:
  GuardedPtr<PersistentMemoryAllocator> allocator_;
  uint32_t type_id_;
  uint32_t size_;
  uint32_t offset_;
  GuardedPtr<std::atomic<uint32_t>> reference_;
};

}  // namespace base

#endif  // BASE_METRICS_LAZY_PERSISTENT_ALLOCATION_H_
