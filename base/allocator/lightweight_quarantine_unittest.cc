#include "base/allocator/lightweight_quarantine.h"

#include <windows.h>

#include <cstdint>
#include <vector>

#include "base/allocator/allocator_root.h"
#include "base/allocator/slot_span.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

AllocatorRoot* NewQuarantiningRoot(uint64_t capacity) {
  AllocatorRootOptions options;
  options.lightweight_quarantine = 1;
  options.lightweight_quarantine_capacity = capacity;
  void* storage = ::VirtualAlloc(nullptr, sizeof(AllocatorRoot), MEM_RESERVE | MEM_COMMIT,
                                 PAGE_READWRITE);
  return new (storage) AllocatorRoot(options);
}

uintptr_t FreeListHead(void* slot) {
  return Address(SpanOfAddress(Address(slot))->free_list_head);
}

TEST(LightweightQuarantineTest, TheRootOwnsALockedBranch) {
  AllocatorRoot* root = NewQuarantiningRoot(4096);
  QuarantineBranch* branch = root->lightweight_quarantine_branch();
  ASSERT_NE(branch, nullptr);
  EXPECT_TRUE(branch->lock_required());
  EXPECT_EQ(branch->capacity(), 4096u);
  EXPECT_EQ(root->lightweight_quarantine_root().root, root);
}

// A purge frees newest first (so each span's free list ends up oldest
// first) and lowers the shared counters by exactly what it returned.
TEST(LightweightQuarantineTest, PurgeReturnsNewestFirstWithExactCounters) {
  AllocatorRoot* root = NewQuarantiningRoot(1 << 20);
  QuarantineBranch* branch = root->lightweight_quarantine_branch();
  QuarantineRoot& counters = root->lightweight_quarantine_root();
  const size_t kSizes[] = {32, 64, 32, 1000, 64, 32};
  std::vector<void*> slots;
  for (size_t size : kSizes) slots.push_back(root->Alloc(size));
  // Something of every span stays allocated, so the spans stay as they are.
  for (size_t size : {32, 64, 1000}) root->Alloc(size);
  uint64_t total = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    branch->Add(Address(slots[i]), kSizes[i]);
    total += kSizes[i];
  }
  // Slots held by another branch of the same root count too.
  QuarantineBranch other(&counters, {false, 1 << 20});
  void* elsewhere = root->Alloc(128);
  other.Add(Address(elsewhere), 128);
  EXPECT_EQ(counters.quarantined_bytes.load(), total + 128);
  EXPECT_EQ(counters.quarantined_slots.load(), slots.size() + 1);
  EXPECT_EQ(branch->bytes_held(), total);

  branch->Purge();
  EXPECT_EQ(branch->size(), 0u);
  EXPECT_EQ(branch->bytes_held(), 0u);
  EXPECT_EQ(branch->storage_capacity(), 0u);
  EXPECT_EQ(counters.quarantined_bytes.load(), 128u);
  EXPECT_EQ(counters.quarantined_slots.load(), 1u);
  // The oldest slot of each size was freed last and heads its span's list.
  EXPECT_EQ(FreeListHead(slots[0]), Address(slots[0]));
  EXPECT_EQ(FreeListHead(slots[1]), Address(slots[1]));
  EXPECT_EQ(FreeListHead(slots[3]), Address(slots[3]));
  EXPECT_EQ(ReadFreeSlotLink(Address(slots[0]), 32, true), Address(slots[2]));
  EXPECT_EQ(ReadFreeSlotLink(Address(slots[2]), 32, true), Address(slots[5]));
  EXPECT_EQ(ReadFreeSlotLink(Address(slots[1]), 64, true), Address(slots[4]));

  // Purging again changes nothing.
  branch->Purge();
  EXPECT_EQ(counters.quarantined_bytes.load(), 128u);
  EXPECT_EQ(FreeListHead(slots[0]), Address(slots[0]));
  other.Purge();
  EXPECT_EQ(counters.quarantined_slots.load(), 0u);
}

// Past its capacity a branch purges.
TEST(LightweightQuarantineTest, AddingPastTheCapacityPurges) {
  AllocatorRoot* root = NewQuarantiningRoot(100);
  QuarantineBranch* branch = root->lightweight_quarantine_branch();
  root->Alloc(48);
  void* first = root->Alloc(48);
  void* second = root->Alloc(48);
  void* third = root->Alloc(48);
  branch->Add(Address(first), 48);
  branch->Add(Address(second), 48);
  EXPECT_EQ(branch->size(), 2u);
  branch->Add(Address(third), 48);
  EXPECT_EQ(branch->size(), 0u);
  EXPECT_EQ(root->lightweight_quarantine_root().quarantined_bytes.load(), 0u);
  EXPECT_EQ(FreeListHead(first), Address(first));
}

// Moving leaves the source with nothing, so destroying it frees nothing.
TEST(LightweightQuarantineTest, MovingLeavesTheSourceEmpty) {
  AllocatorRoot* root = NewQuarantiningRoot(1 << 20);
  QuarantineRoot& counters = root->lightweight_quarantine_root();
  root->Alloc(80);
  void* slot = root->Alloc(80);
  QuarantineBranch destination;
  {
    QuarantineBranch source(&counters, {false, 1 << 20});
    source.Add(Address(slot), 80);
    destination.MoveFrom(source);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.bytes_held(), 0u);
  }
  EXPECT_EQ(destination.size(), 1u);
  EXPECT_EQ(destination.entry(0).slot, Address(slot));
  EXPECT_EQ(destination.capacity(), uint64_t{1} << 20);
  EXPECT_NE(FreeListHead(slot), Address(slot));
  destination.Purge();
  EXPECT_EQ(FreeListHead(slot), Address(slot));
  EXPECT_EQ(counters.quarantined_bytes.load(), 0u);
}

}  // namespace
}  // namespace base::allocator
