// AtomicFlagSet: flags that any thread raises with one atomic bit
// operation, and whose callbacks the owning thread runs later.
//
//   AtomicFlagSet flags(associated_thread);
//   AtomicFlagSet::AtomicFlag reload = flags.AddFlag(BindRepeating(&Reload, queue));
//   reload.SetActive(true);        // any thread
//   flags.RunActiveCallbacks();    // owning thread: runs Reload once
//
// Flags live in groups of 64. Every group is in the allocation list (the
// newest group first, each owning its successor); groups that still have a
// free flag are also in the partially-free list, whose head serves the next
// AddFlag with its lowest free bit. A new group is made only when no group
// has a free flag, and goes to the front of both lists. Releasing a flag of
// a full group puts that group back at the front of the partially-free
// list; releasing the last flag of a group frees the group.
//
// RunActiveCallbacks visits the groups in allocation-list order, takes each
// group's raised bits with one atomic exchange, and runs their callbacks
// lowest bit first, each holding an extra reference to its callback. A flag
// raised twice before that runs once; a flag raised by its own callback runs
// at the next call; a released flag's raise is dropped. A callback must not
// release the last flag of the group being visited.
//
// SetActive may be called from any thread (sequentially consistent atomic
// operations); everything else runs on the owning thread. A flag handle must
// be released (or destroyed) before its set.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
#define BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base::sequence_manager {

class AtomicFlagSet {
 private:
  struct AtomicFlagGroup;

 public:
  // The handle of one flag; empty when default-made, moved from or
  // released. Move-only.
  class AtomicFlag {
   public:
    AtomicFlag();
    AtomicFlag(AtomicFlag&& other) noexcept;
    AtomicFlag& operator=(AtomicFlag&& other) noexcept;
    AtomicFlag(const AtomicFlag&) = delete;
    AtomicFlag& operator=(const AtomicFlag&) = delete;
    ~AtomicFlag();

    // Raises (true) or lowers (false) the flag; any thread.
    void SetActive(bool active);

    // Gives the flag back to its set (owning thread); nothing for an empty
    // handle.
    void ReleaseAtomicFlag();

    bool is_empty() const { return group_ == nullptr; }
    // Which group and bit the flag is, for tests.
    const void* group_for_testing() const { return group_.get(); }
    uint64_t flag_bit_for_testing() const { return flag_bit_; }

   private:
    friend class AtomicFlagSet;

    AtomicFlag(AtomicFlagSet* outer, AtomicFlagGroup* group, uint64_t flag_bit);

    GuardedPtr<AtomicFlagSet> outer_;
    GuardedPtr<AtomicFlagGroup> group_;
    uint64_t flag_bit_ = 0;
  };

  explicit AtomicFlagSet(RefPtr<AssociatedThreadId> associated_thread);
  AtomicFlagSet(const AtomicFlagSet&) = delete;
  AtomicFlagSet& operator=(const AtomicFlagSet&) = delete;
  // Frees every group and its callbacks.
  ~AtomicFlagSet();

  // A new flag whose callback is `callback`.
  AtomicFlag AddFlag(RepeatingClosure callback);

  // Runs the callbacks of the raised flags and lowers them.
  void RunActiveCallbacks() const;

  // The groups, in allocation-list and partially-free-list order, for
  // tests.
  std::vector<const void*> groups_for_testing() const;
  std::vector<const void*> partially_free_groups_for_testing() const;

 private:
  static constexpr size_t kFlagsPerGroup = 64;

  struct AtomicFlagGroup {
    AtomicFlagGroup();
    ~AtomicFlagGroup();

    bool IsFull() const { return allocated_flags == ~uint64_t{0}; }
    bool IsEmpty() const { return allocated_flags == 0; }
    // The lowest unallocated bit's index.
    size_t FindFirstUnallocatedFlag() const;

    std::atomic<uint64_t> flags{0};
    uint64_t allocated_flags = 0;
    RepeatingClosure flag_callbacks[kFlagsPerGroup];
    GuardedPtr<AtomicFlagGroup> prev;
    std::unique_ptr<AtomicFlagGroup> next;
    GuardedPtr<AtomicFlagGroup> partially_free_list_prev;
    GuardedPtr<AtomicFlagGroup> partially_free_list_next;
  };

  void AddToAllocList(std::unique_ptr<AtomicFlagGroup> group);
  // Unlinks and frees the group.
  void RemoveFromAllocList(AtomicFlagGroup* group);
  void AddToPartiallyFreeList(AtomicFlagGroup* group);
  void RemoveFromPartiallyFreeList(AtomicFlagGroup* group);

  RefPtr<AssociatedThreadId> associated_thread_;
  std::unique_ptr<AtomicFlagGroup> alloc_list_head_;
  GuardedPtr<AtomicFlagGroup> partially_free_list_head_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
