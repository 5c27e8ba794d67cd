/*
 * Holds freed slots in a growable array and returns them in bulk. Add takes the lock if the branch
 * needs one, appends, raises the branch's own byte count and the shared counters, and purges once
 * the capacity is exceeded. PurgeLocked pops entries from the end, returns each slot through the
 * root that owns its super page, then lowers the shared counters and trims the array. The array
 * comes from InternalAlloc. The last functions build a root's own branch in storage inside that
 * root.
 */
#include "base/allocator/lightweight_quarantine.h"

#include <cstring>
#include <new>

#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_root_extensions.h"
#include "base/allocator/slot_span.h"
#include "base/allocator/starscan/pcscan.h"

namespace base::allocator {

QuarantineBranch::QuarantineBranch(QuarantineRoot* root, const QuarantineBranchConfig& config)
    : root_(root), lock_required_(config.lock_required ? 1 : 0), capacity_(config.capacity) {
  random_.Seed();
}

QuarantineBranch::~QuarantineBranch() {
  // Has to come before the array is freed, because the purge reads its entries.
  Purge();
  if (entries_) InternalFree(entries_);
  entries_ = nullptr;
  capacity_entries_ = 0;
}

// Takes neither lock, and overwrites entries_ without freeing it, so this branch must hold nothing
// and no other thread may use either one during the move.
void QuarantineBranch::MoveFrom(QuarantineBranch& other) {
  root_ = other.root_;
  lock_required_ = other.lock_required_;
  new (&lock_) SpinBlockLock();
  random_.Seed();
  entries_ = other.entries_;
  size_ = other.size_;
  capacity_entries_ = other.capacity_entries_;
  bytes_held_ = other.bytes_held_;
  capacity_ = other.capacity_;
  other.entries_ = nullptr;
  other.size_ = 0;
  other.capacity_entries_ = 0;
  other.bytes_held_ = 0;
}

void QuarantineBranch::Append(const Entry& entry) {
  if (size_ == capacity_entries_) {
    // Grows 0, 16, 32, 64 and so on; the old array is freed only after its entries are copied.
    const size_t grown = capacity_entries_ ? capacity_entries_ * 2 : 16;
    Entry* storage = static_cast<Entry*>(InternalAlloc(grown * sizeof(Entry)));
    if (size_) std::memcpy(storage, entries_, size_ * sizeof(Entry));
    if (entries_) InternalFree(entries_);
    entries_ = storage;
    capacity_entries_ = grown;
  }
  entries_[size_++] = entry;
}

void QuarantineBranch::Add(uintptr_t slot, uint64_t size) {
  if (lock_required_) lock_.Acquire();
  Append({slot, size});
  bytes_held_ += size;
  root_->quarantined_bytes.fetch_add(size, std::memory_order_relaxed);
  root_->quarantined_slots.fetch_add(1, std::memory_order_relaxed);
  // The new slot is already counted. With capacity 100 and slots of 48 bytes, 48 and 96 stay held,
  // and the third makes 144 and empties the branch, itself included. Calls PurgeLocked because
  // Purge would acquire the lock again.
  if (bytes_held_ > capacity_) PurgeLocked();
  if (lock_required_) lock_.Release();
}

void QuarantineBranch::Purge() {
  if (lock_required_) lock_.Acquire();
  PurgeLocked();
  if (lock_required_) lock_.Release();
}

void QuarantineBranch::PurgeLocked() {
  uint64_t freed_bytes = 0;
  uint64_t freed_slots = 0;
  while (size_ != 0 && bytes_held_ != 0) {
    const Entry entry = entries_[size_ - 1];
    // The owner is looked up from the slot's address, not taken from root_, which serves only the
    // counters.
    AllocatorRoot* const owner = ExtentOf(SuperPageOf(entry.slot))->root;
    if (owner->quarantine_mode() == 2) {
      // The scanner's quarantine must not take the slot a second time.
      ClearScanState(entry.slot);
      owner->ReturnSlot(entry.slot, SpanOfAddress(entry.slot));
    } else {
      AllocatorRoot::Free(reinterpret_cast<void*>(entry.slot));
    }
    bytes_held_ -= entry.size;
    --size_;
    freed_bytes += entry.size;
    ++freed_slots;
  }
  // Subtracts the sums in one step after the loop, so what other branches of the root have counted
  // stays in place.
  if (root_) {
    root_->quarantined_bytes.fetch_sub(freed_bytes, std::memory_order_relaxed);
    root_->quarantined_slots.fetch_sub(freed_slots, std::memory_order_relaxed);
  }
  // Trims the array to what is still held. With nothing left it becomes null with capacity 0, and
  // the next Append starts at 16 again.
  if (capacity_entries_ != size_) {
    Entry* storage = nullptr;
    if (size_) {
      storage = static_cast<Entry*>(InternalAlloc(size_ * sizeof(Entry)));
      std::memcpy(storage, entries_, size_ * sizeof(Entry));
    }
    if (entries_) InternalFree(entries_);
    entries_ = storage;
    capacity_entries_ = size_;
  }
}

// The root's side.

uint64_t LightweightQuarantineDefaultCapacity() { return 0; }

void SetUpLightweightQuarantine(AllocatorRoot* root, uint64_t capacity) {
  root->lightweight_quarantine_capacity_ = capacity;
  root->lightweight_quarantine_root_.root = root;
  QuarantineBranch temporary(&root->lightweight_quarantine_root_, {true, capacity});
  QuarantineBranch* branch = new (root->lightweight_quarantine_branch_storage_) QuarantineBranch();
  // Leaves the temporary without entries, so its destructor at the end of this function returns no
  // slot and subtracts zero.
  branch->MoveFrom(temporary);
  root->lightweight_quarantine_present_ = 1;
}

bool LightweightQuarantineIsSetUp(const AllocatorRoot* root) {
  return const_cast<AllocatorRoot*>(root)->lightweight_quarantine_branch() != nullptr;
}

}  // namespace base::allocator
