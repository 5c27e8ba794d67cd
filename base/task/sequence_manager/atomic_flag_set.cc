/*
 * Hands out flags that can be raised atomically and runs the callbacks of the raised ones. Flags
 * live in groups, one bit each; the allocation list owns the groups, while a second list links
 * those with a free bit so that AddFlag need not search. A handle raises its bit with SetActive,
 * and RunActiveCallbacks takes the raised bits of a group and runs their callbacks. Releasing a
 * handle frees its bit, and a group whose bits are all free is removed from both lists and
 * destroyed.
 */
#include "base/task/sequence_manager/atomic_flag_set.h"

#include <bit>
#include <utility>

#include "base/check.h"

namespace base::sequence_manager {

AtomicFlagSet::AtomicFlag::AtomicFlag() = default;

AtomicFlagSet::AtomicFlag::AtomicFlag(AtomicFlagSet* outer, AtomicFlagGroup* group,
                                      uint64_t flag_bit)
    : outer_(outer), group_(group), flag_bit_(flag_bit) {}

// The source is left empty, so its destructor releases nothing and the bit keeps a single owner.
AtomicFlagSet::AtomicFlag::AtomicFlag(AtomicFlag&& other) noexcept
    : outer_(std::move(other.outer_)),
      group_(std::move(other.group_)),
      flag_bit_(other.flag_bit_) {
  other.outer_ = nullptr;
  other.group_ = nullptr;
  other.flag_bit_ = 0;
}

AtomicFlagSet::AtomicFlag& AtomicFlagSet::AtomicFlag::operator=(AtomicFlag&& other) noexcept {
  if (this == &other) return *this;
  // The flag held so far is given back first; overwriting the pointers would leave its bit
  // allocated for good.
  ReleaseAtomicFlag();
  outer_ = std::move(other.outer_);
  group_ = std::move(other.group_);
  flag_bit_ = other.flag_bit_;
  other.outer_ = nullptr;
  other.group_ = nullptr;
  other.flag_bit_ = 0;
  return *this;
}

AtomicFlagSet::AtomicFlag::~AtomicFlag() { ReleaseAtomicFlag(); }

void AtomicFlagSet::AtomicFlag::SetActive(bool active) {
  // A handle is empty when default-constructed, moved from or released.
  CHECK(group_) << "an empty flag handle was raised";
  if (active) {
    group_->flags.fetch_or(flag_bit_, std::memory_order_seq_cst);
  } else {
    group_->flags.fetch_and(~flag_bit_, std::memory_order_seq_cst);
  }
}

void AtomicFlagSet::AtomicFlag::ReleaseAtomicFlag() {
  AtomicFlagGroup* group = group_.get();
  if (!group) return;
  AtomicFlagSet* outer = outer_.get();
  // Drops a raise that has not been handled yet, so it cannot carry over to the next flag that
  // gets this bit.
  group->flags.fetch_and(~flag_bit_, std::memory_order_seq_cst);
  // Tested before the bit is freed below. A full group is on no free list and has to return to it
  // now; any other group is already there.
  if (group->IsFull()) outer->AddToPartiallyFreeList(group);
  group->flag_callbacks[std::countr_zero(flag_bit_)].Reset();
  group->allocated_flags &= ~flag_bit_;
  // The handle lets go of the group before the group may be destroyed below.
  group_ = nullptr;
  outer_ = nullptr;
  flag_bit_ = 0;
  if (group->IsEmpty()) {
    outer->RemoveFromPartiallyFreeList(group);
    outer->RemoveFromAllocList(group);
  }
}

AtomicFlagSet::AtomicFlagGroup::AtomicFlagGroup() = default;
AtomicFlagSet::AtomicFlagGroup::~AtomicFlagGroup() = default;

size_t AtomicFlagSet::AtomicFlagGroup::FindFirstUnallocatedFlag() const {
  // Counts the 1 bits from the lowest up: with 0b1011 allocated the result is 2. A full group
  // would give 64, which is no valid index, so callers must pass over full groups.
  return static_cast<size_t>(std::countr_one(allocated_flags));
}

AtomicFlagSet::AtomicFlagSet(RefPtr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

AtomicFlagSet::~AtomicFlagSet() {
  // One group at a time, so a long list is not freed by deep recursion.
  partially_free_list_head_ = nullptr;
  std::unique_ptr<AtomicFlagGroup> group = std::move(alloc_list_head_);
  while (group) {
    std::unique_ptr<AtomicFlagGroup> next = std::move(group->next);
    group->prev = nullptr;
    group->partially_free_list_prev = nullptr;
    group->partially_free_list_next = nullptr;
    group = std::move(next);
  }
}

AtomicFlagSet::AtomicFlag AtomicFlagSet::AddFlag(RepeatingClosure callback) {
  if (!partially_free_list_head_) {
    AddToAllocList(std::make_unique<AtomicFlagGroup>());
    // AddToAllocList puts the new group at the head, which is how it is found again here.
    AddToPartiallyFreeList(alloc_list_head_.get());
  }
  AtomicFlagGroup* group = partially_free_list_head_.get();
  const size_t index = group->FindFirstUnallocatedFlag();
  const uint64_t flag_bit = uint64_t{1} << index;
  group->flag_callbacks[index] = std::move(callback);
  group->allocated_flags |= flag_bit;
  // Taking the last free bit unlinks the group, which keeps the rule that a group on this list has
  // room.
  if (group->IsFull()) RemoveFromPartiallyFreeList(group);
  return AtomicFlag(this, group, flag_bit);
}

void AtomicFlagSet::RunActiveCallbacks() const {
  for (AtomicFlagGroup* group = alloc_list_head_.get(); group; group = group->next.get()) {
    // Reads and clears the raised bits in one step, so a raise from another thread is either in
    // this batch or kept for a later call. A flag raised again by its own callback waits for a
    // later call too.
    uint64_t active = group->flags.exchange(0, std::memory_order_seq_cst);
    while (active) {
      const int index = std::countr_zero(active);
      // Clears the lowest set bit: 0b1100 & 0b1011 leaves 0b1000, so index 2 is handled first,
      // then 3.
      active &= active - 1;
      // A copy: the flag may be released while its callback runs.
      RepeatingClosure callback = group->flag_callbacks[index];
      CHECK(callback) << "a raised flag has no callback";
      callback.Run();
    }
  }
}

std::vector<const void*> AtomicFlagSet::groups_for_testing() const {
  std::vector<const void*> groups;
  for (const AtomicFlagGroup* group = alloc_list_head_.get(); group; group = group->next.get()) {
    groups.push_back(group);
  }
  return groups;
}

std::vector<const void*> AtomicFlagSet::partially_free_groups_for_testing() const {
  std::vector<const void*> groups;
  for (const AtomicFlagGroup* group = partially_free_list_head_.get(); group;
       group = group->partially_free_list_next.get()) {
    groups.push_back(group);
  }
  return groups;
}

void AtomicFlagSet::AddToAllocList(std::unique_ptr<AtomicFlagGroup> group) {
  // Done while the old head is still in place; the next line moves it out.
  if (alloc_list_head_) alloc_list_head_->prev = group.get();
  group->next = std::move(alloc_list_head_);
  alloc_list_head_ = std::move(group);
}

void AtomicFlagSet::RemoveFromAllocList(AtomicFlagGroup* group) {
  AtomicFlagGroup* prev = group->prev.get();
  if (group->next) group->next->prev = prev;
  // The pointer that owns the group is the previous group's next, or the list head when there is
  // no previous one. The group is destroyed when removed goes out of scope, so callers must not
  // use it afterwards.
  std::unique_ptr<AtomicFlagGroup>& owner = prev ? prev->next : alloc_list_head_;
  std::unique_ptr<AtomicFlagGroup> removed = std::move(owner);
  owner = std::move(removed->next);
  removed->prev = nullptr;
}

void AtomicFlagSet::AddToPartiallyFreeList(AtomicFlagGroup* group) {
  // A group that is alone on the list has no links either, so the head is compared as well to
  // catch a double insertion.
  CHECK(!group->partially_free_list_prev && !group->partially_free_list_next &&
        partially_free_list_head_ != group);
  if (partially_free_list_head_) partially_free_list_head_->partially_free_list_prev = group;
  group->partially_free_list_next = partially_free_list_head_;
  partially_free_list_head_ = group;
}

void AtomicFlagSet::RemoveFromPartiallyFreeList(AtomicFlagGroup* group) {
  AtomicFlagGroup* prev = group->partially_free_list_prev.get();
  AtomicFlagGroup* next = group->partially_free_list_next.get();
  if (prev) {
    prev->partially_free_list_next = next;
  } else if (partially_free_list_head_ == group) {
    partially_free_list_head_ = next;
  }
  if (next) next->partially_free_list_prev = prev;
  group->partially_free_list_prev = nullptr;
  group->partially_free_list_next = nullptr;
}

}  // namespace base::sequence_manager
