// LazyPersistentAllocation: a record of a persistent memory segment that is
// allocated when first needed and shared through a reference word.
//
//   LazyPersistentAllocation counts(allocator, &record->counts_reference,
//                                   kCountsType, 8 * buckets, 0);
//   std::span<uint8_t> bytes = counts.GetUntyped();   // empty on failure
//
// The reference word is a field of another record (a histogram record's
// counts reference): 0 until somebody allocated the record, then the
// record's reference. Several lazy allocations, in any process that maps the
// segment, may share one word with different offsets into the payload; the
// first to publish its record wins and the others abandon theirs (type 0)
// and use the winner's.
//
// A record the word names that is not a valid record of the type and size is
// reported (crash keys and a non-fatal unreachable-code report) and gives the
// empty span; a failed allocation gives the empty span without a report.
//
// Threading: GetUntyped may run on any thread; the reference word changes
// only by compare-and-swap. The allocator and the reference word must outlive
// the lazy allocation.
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
  // A size or offset above 32 bits, or an offset beyond the size, stops the
  // process. A null allocator or reference word makes GetUntyped empty.
  LazyPersistentAllocation(PersistentMemoryAllocator* allocator,
                           std::atomic<uint32_t>* reference, uint32_t type_id,
                           size_t size, size_t offset);
  LazyPersistentAllocation(const LazyPersistentAllocation&);
  LazyPersistentAllocation& operator=(const LazyPersistentAllocation&) = delete;
  ~LazyPersistentAllocation();

  // The record's payload from the offset on (size - offset bytes),
  // allocating the record when the reference word is 0; empty on failure.
  std::span<uint8_t> GetUntyped() const;

  // The reference word's value: 0 until the record exists.
  uint32_t reference() const;
  size_t offset() const { return offset_; }
  size_t size() const { return size_; }
  uint32_t type_id() const { return type_id_; }

 private:
  // Sets the crash keys of a record that cannot be used and reports it.
  void ReportUnusableRecord(uint32_t ref, bool ref_found, bool raced) const;

  GuardedPtr<PersistentMemoryAllocator> allocator_;
  uint32_t type_id_;
  uint32_t size_;
  uint32_t offset_;
  GuardedPtr<std::atomic<uint32_t>> reference_;
};

}  // namespace base

#endif  // BASE_METRICS_LAZY_PERSISTENT_ALLOCATION_H_
