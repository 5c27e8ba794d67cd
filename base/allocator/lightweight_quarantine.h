// The lightweight quarantine: freed slots held back from reuse for a while.
//
// A QuarantineBranch keeps {slot, size} entries of slots that were freed but
// not yet returned to their root, newest last, and hands them all back to
// the free path when purged, newest first. A root with the option owns a
// QuarantineRoot (the counters all its branches share) and one locked
// branch; each thread cache of such a root owns an unlocked branch that only
// its thread touches.
//
// No free path of this library puts a slot into a branch; Add is the one
// way in and its callers decide what to admit.
#ifndef BASE_ALLOCATOR_LIGHTWEIGHT_QUARANTINE_H_
#define BASE_ALLOCATOR_LIGHTWEIGHT_QUARANTINE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/allocator_base/fast_random.h"
#include "base/allocator/spin_block_lock.h"

namespace base::allocator {

class AllocatorRoot;

struct QuarantineRoot {
  AllocatorRoot* root = nullptr;
  std::atomic<uint64_t> quarantined_bytes{0};
  std::atomic<uint64_t> quarantined_slots{0};
};

struct QuarantineBranchConfig {
  bool lock_required;
  uint64_t capacity;
};

class QuarantineBranch {
 public:
  struct Entry {
    uintptr_t slot;
    uint64_t size;
  };

  // Reports to no root and holds nothing: the state of a branch that is not
  // present.
  constexpr QuarantineBranch() = default;
  // Seeds the generator with 16 random bytes.
  QuarantineBranch(QuarantineRoot* root, const QuarantineBranchConfig& config);
  // Purges, then gives the list's storage back to the internal root.
  ~QuarantineBranch();
  QuarantineBranch(const QuarantineBranch&) = delete;
  QuarantineBranch& operator=(const QuarantineBranch&) = delete;

  // Takes over `other`'s entries and bytes (leaving it empty), its root,
  // lock-required flag and capacity, with a fresh lock and a newly seeded
  // generator.
  void MoveFrom(QuarantineBranch& other);

  // Holds `slot` (of `size` bytes) back from reuse and counts it at the
  // root; when the bytes held then exceed the capacity the branch is
  // purged.
  void Add(uintptr_t slot, uint64_t size);
  // Frees every held slot through its root's free path, newest first, and
  // lowers the root's counters by exactly what it returned.
  void Purge();

  size_t size() const { return size_; }
  size_t storage_capacity() const { return capacity_entries_; }
  uint64_t bytes_held() const { return bytes_held_; }
  uint64_t capacity() const { return capacity_; }
  bool lock_required() const { return lock_required_; }
  const Entry& entry(size_t index) const { return entries_[index]; }

 private:
  void PurgeLocked();
  void Append(const Entry& entry);

  QuarantineRoot* root_ = nullptr;
  uint8_t lock_required_ = 0;
  SpinBlockLock lock_;
  FastRandom random_;
  Entry* entries_ = nullptr;
  size_t size_ = 0;
  size_t capacity_entries_ = 0;
  uint64_t bytes_held_ = 0;
  uint64_t capacity_ = 0;
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_LIGHTWEIGHT_QUARANTINE_H_
