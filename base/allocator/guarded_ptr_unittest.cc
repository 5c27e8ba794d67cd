#include "base/allocator/guarded_ptr.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/allocator/allocator_root.h"
#include "base/allocator/reservation_offset_table.h"
#include "base/allocator/slot_ref_count.h"
#include "base/allocator/slot_span.h"
#include "base/test/trap_report.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// One call of the pool's reference operations.
struct SlotEvent {
  char kind;  // 'A'cquire, 'R'elease, 'C'heck
  uintptr_t address;
  bool operator==(const SlotEvent&) const = default;
};

std::vector<SlotEvent>* g_events = nullptr;

void* FakeAcquire(const volatile void* address) {
  g_events->push_back({'A', reinterpret_cast<uintptr_t>(address)});
  return nullptr;
}
void FakeRelease(const volatile void* address) {
  g_events->push_back({'R', reinterpret_cast<uintptr_t>(address)});
}
void FakeCheck(const volatile void*, const volatile void* moved, size_t element_size) {
  EXPECT_EQ(element_size, sizeof(int));
  g_events->push_back({'C', reinterpret_cast<uintptr_t>(moved)});
}

constexpr allocator::SlotRefOperationsForTesting kFakeOperations = {
    &FakeAcquire, &FakeRelease, &FakeCheck};

// Installs a counting stand-in for the guarded pool over a 16 GiB window of
// address space reserved for the test, so that no real object lies in it.
// Addresses in the window are only ever stored, never dereferenced.
class GuardedPtrTest : public testing::Test {
 protected:
  void SetUp() override {
    reservation_ = ::VirtualAlloc(nullptr, 2 * allocator::kGuardedPoolSize, MEM_RESERVE,
                                  PAGE_NOACCESS);
    ASSERT_NE(reservation_, nullptr);
    const uintptr_t start = reinterpret_cast<uintptr_t>(reservation_);
    pool_base_ = (start + allocator::kGuardedPoolSize - 1) & ~(allocator::kGuardedPoolSize - 1);
    g_events = &events_;
    allocator::SetGuardedPoolForTesting(pool_base_, &kFakeOperations);
  }
  void TearDown() override {
    allocator::SetGuardedPoolForTesting(0, nullptr);
    g_events = nullptr;
    ::VirtualFree(reservation_, 0, MEM_RELEASE);
  }

  int* InPool(uintptr_t offset) const { return reinterpret_cast<int*>(pool_base_ + offset); }
  uintptr_t At(uintptr_t offset) const { return pool_base_ + offset; }

  void* reservation_ = nullptr;
  uintptr_t pool_base_ = 0;
  std::vector<SlotEvent> events_;
};

TEST_F(GuardedPtrTest, EachOperationTakesAndDropsTheRightReferences) {
  int outside_a = 0;
  int outside_b = 0;
  struct Case {
    const char* name;
    int* first;
    int* second;
    void (*operation)(int* first, int* second);
    // Expected events, as offsets of `first` (1) and `second` (2).
    std::vector<std::pair<char, int>> expected;
  };
  const std::vector<Case> cases = {
      {"construct and destroy", InPool(16), nullptr,
       [](int* p, int*) { GuardedPtr<int> g(p); },
       {{'A', 1}, {'R', 1}}},
      {"copy", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> copy(g);
       },
       {{'A', 1}, {'A', 1}, {'R', 1}, {'R', 1}}},
      {"copy-assign over an old value: the new reference is taken first", InPool(16),
       InPool(64),
       [](int* p, int* q) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> h(q);
         g = h;
       },
       {{'A', 1}, {'A', 2}, {'A', 2}, {'R', 1}, {'R', 2}, {'R', 2}}},
      {"assign a raw pointer over null", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g;
         g = p;
       },
       {{'A', 1}, {'R', 1}}},
      {"move transfers the reference", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> moved(std::move(g));
         EXPECT_EQ(g.get(), nullptr);
         EXPECT_EQ(moved.get(), p);
       },
       {{'A', 1}, {'R', 1}}},
      {"move-assign over an old value drops the old one", InPool(16), InPool(64),
       [](int* p, int* q) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> h(q);
         g = std::move(h);
       },
       {{'A', 1}, {'A', 2}, {'R', 1}, {'R', 2}}},
      {"reset", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         g.reset();
         EXPECT_EQ(g.get(), nullptr);
         g = nullptr;
       },
       {{'A', 1}, {'R', 1}}},
      {"self-assign keeps one reference", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         GuardedPtr<int>& alias = g;
         g = alias;
         g = std::move(alias);
         EXPECT_EQ(g.get(), p);
       },
       {{'A', 1}, {'A', 1}, {'R', 1}, {'R', 1}}},
      {"advancing inside the pool is checked", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         EXPECT_EQ(g.Advanced(12), p + 12);
       },
       {{'A', 1}, {'C', 3}, {'R', 1}}},
      {"pointers outside the pool cost nothing", &outside_a, &outside_b,
       [](int* p, int* q) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> h(q);
         GuardedPtr<int> copy(g);
         g = h;
         h = std::move(copy);
         h.reset();
         EXPECT_EQ(g.Advanced(1), q + 1);
       },
       {}},
      {"null costs nothing", nullptr, nullptr,
       [](int*, int*) {
         GuardedPtr<int> g;
         GuardedPtr<int> copy(g);
         g = copy;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    c.operation(c.first, c.second);
    std::vector<SlotEvent> expected;
    for (const auto& [kind, which] : c.expected) {
      const uintptr_t address = which == 1   ? reinterpret_cast<uintptr_t>(c.first)
                                : which == 2 ? reinterpret_cast<uintptr_t>(c.second)
                                             : reinterpret_cast<uintptr_t>(c.first + 12);
      expected.push_back({kind, address});
    }
    EXPECT_EQ(events_, expected);
  }
}

TEST_F(GuardedPtrTest, PoolTestCoversExactlyItsWindow) {
  EXPECT_TRUE(allocator::IsInGuardedPool(reinterpret_cast<void*>(At(0))));
  EXPECT_TRUE(allocator::IsInGuardedPool(
      reinterpret_cast<void*>(At(allocator::kGuardedPoolSize - 1))));
  EXPECT_FALSE(
      allocator::IsInGuardedPool(reinterpret_cast<void*>(At(allocator::kGuardedPoolSize))));
  EXPECT_FALSE(allocator::IsInGuardedPool(reinterpret_cast<void*>(pool_base_ - 1)));
  int local = 0;
  EXPECT_FALSE(allocator::IsInGuardedPool(&local));
}

using GuardedPtrDeathTest = GuardedPtrTest;

TEST_F(GuardedPtrDeathTest, MovingAPointerIntoThePoolStopsTheProcess) {
  // An address just below the window, advanced into it.
  GuardedPtr<int> outside(reinterpret_cast<int*>(pool_base_ - sizeof(int)));
  EXPECT_DEATH(outside.Advanced(1), "");
}

TEST(GuardedPtrNoPoolTest, NothingIsInThePoolByDefault) {
  int local = 0;
  EXPECT_FALSE(allocator::IsInGuardedPool(&local));
  EXPECT_FALSE(allocator::IsInGuardedPool(nullptr));
  static_assert(sizeof(GuardedPtr<int>) == sizeof(int*));
}


// A root with slot reference counts, of the test's own and never destroyed:
// it serves the guarded pool, so GuardedPtrs into its slots hold real
// references.
allocator::AllocatorRoot* CountingRoot() {
  static allocator::AllocatorRoot* root = [] {
    allocator::AllocatorRootOptions options;
    options.slot_ref_counts = 1;
    void* storage = ::VirtualAlloc(nullptr, sizeof(allocator::AllocatorRoot),
                                   MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    return new (storage) allocator::AllocatorRoot(options);
  }();
  return root;
}

uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

uint64_t AllocatedBytes(allocator::AllocatorRoot* root) {
  allocator::SpinBlockLockScope hold(root->lock());
  return root->allocated_bytes();
}

bool AllBytes(const void* block, size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// A slot its owner frees while GuardedPtrs point into it stays allocated,
// poisoned with 0xEF and counted as quarantined, and is not handed out
// again; moving a GuardedPtr transfers its reference; the last reference
// frees the slot. The count word lies at the slot's end, or, for a slot on
// a 4 KiB boundary (a direct mapping's too), in the side table, leaving the
// slot's own last bytes alone.
TEST(GuardedPtrSlotRefTest, FreedSlotStaysQuarantinedUntilTheLastReferenceGoes) {
  allocator::AllocatorRoot* root = CountingRoot();
  struct Case {
    size_t size;
    bool word_in_side_table;
  };
  const Case kCases[] = {{64, false}, {4092, true}, {1500000, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    // A slot placed as the case wants; the slots passed over stay allocated
    // meanwhile, which keeps the span in use.
    std::vector<void*> passed_over;
    unsigned char* block = nullptr;
    for (int i = 0; i < 64 && !block; ++i) {
      auto* candidate = static_cast<unsigned char*>(root->Alloc(c.size));
      if ((Address(candidate) % 4096 == 0) == c.word_in_side_table) {
        block = candidate;
      } else {
        passed_over.push_back(candidate);
      }
    }
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(allocator::IsInGuardedPool(block));
    const uint64_t allocated = AllocatedBytes(root);
    const size_t usable = allocator::AllocatorRoot::GetUsableSize(block);
    ASSERT_GE(usable, c.size);
    const allocator::SlotOfAddress slot = allocator::FindSlotOfAddress(Address(block) + usable);
    EXPECT_EQ(slot.start, Address(block));  // one past the usable bytes is still the slot
    auto* word = allocator::SlotRefCountWord(slot.start, slot.slot_size);
    EXPECT_EQ(word->load(), 1u);
    EXPECT_EQ(Address(word) == Address(block) + usable, !c.word_in_side_table);
    std::memset(block, 0x12, usable);
    const uint64_t quarantined_slots = root->quarantined_slots();
    const uint64_t quarantined_bytes = root->quarantined_bytes();

    GuardedPtr<unsigned char> first(block + c.size / 2);  // an interior pointer
    GuardedPtr<unsigned char> second(first);
    EXPECT_EQ(word->load(), 5u);
    if (c.word_in_side_table) {
      // The slot's last 4 bytes were never the count.
      EXPECT_TRUE(AllBytes(block + usable - 4, 4, 0x12));
    }

    allocator::AllocatorRoot::Free(block);
    EXPECT_EQ(word->load(), 4u);
    EXPECT_EQ(root->quarantined_slots(), quarantined_slots + 1);
    EXPECT_EQ(root->quarantined_bytes(), quarantined_bytes + slot.slot_size);
    EXPECT_TRUE(AllBytes(block, usable, 0xEF));
    std::vector<void*> others;
    for (int i = 0; i < 8; ++i) others.push_back(root->Alloc(c.size));
    for (void* other : others) EXPECT_NE(other, block);
    for (void* other : others) allocator::AllocatorRoot::Free(other);

    GuardedPtr<unsigned char> moved(std::move(second));
    EXPECT_EQ(word->load(), 4u);
    first.reset();
    EXPECT_EQ(word->load(), 2u);
    EXPECT_EQ(root->quarantined_slots(), quarantined_slots + 1);
    EXPECT_TRUE(AllBytes(block, usable, 0xEF));

    moved = nullptr;  // the last reference: the slot is freed now
    EXPECT_EQ(root->quarantined_slots(), quarantined_slots);
    EXPECT_EQ(root->quarantined_bytes(), quarantined_bytes);
    EXPECT_EQ(AllocatedBytes(root), allocated - slot.slot_size);
    if (c.size > allocator::kMaxBucketedSize) {
      // A direct mapping gives its reservation back.
      EXPECT_EQ(allocator::ReservationOffsetEntry(Address(block)),
                allocator::kOffsetTagNotInUse);
    }
    for (void* other : passed_over) allocator::AllocatorRoot::Free(other);
  }
}

// Without references the owner's free frees the slot at once, unpoisoned.
TEST(GuardedPtrSlotRefTest, AnUnreferencedSlotIsFreedAtOnce) {
  allocator::AllocatorRoot* root = CountingRoot();
  void* keeper = root->Alloc(100);  // keeps the span in use
  auto* block = static_cast<unsigned char*>(root->Alloc(100));
  std::memset(block, 0x12, 100);
  const uint64_t quarantined = root->cumulative_quarantined_slots();
  { GuardedPtr<unsigned char> held(block); }
  allocator::AllocatorRoot::Free(block);
  EXPECT_EQ(root->cumulative_quarantined_slots(), quarantined);
  EXPECT_EQ(allocator::SpanOfAddress(Address(block))->free_list_head, block);
  EXPECT_TRUE(AllBytes(block + 16, 84, 0x12));  // past the free-list link
  allocator::AllocatorRoot::Free(keeper);
}

// Walking a GuardedPtr may reach the end of the usable bytes of its slot
// (one past the last), and no further (the death test below).
TEST(GuardedPtrSlotRefTest, AdvancingStaysInTheSlot) {
  auto* block = static_cast<char*>(CountingRoot()->Alloc(64));
  const ptrdiff_t usable = static_cast<ptrdiff_t>(allocator::AllocatorRoot::GetUsableSize(block));
  GuardedPtr<char> pointer(block);
  EXPECT_EQ(pointer.Advanced(usable), block + usable);
  EXPECT_EQ(pointer.Advanced(0), block);
  GuardedPtr<char> end(block + usable);
  EXPECT_EQ(end.Advanced(-usable), block);
  pointer.reset();
  end.reset();
  allocator::AllocatorRoot::Free(block);
}

// The owner's free and the last release race from two threads: whichever
// comes second frees the slot, exactly once.
TEST(GuardedPtrSlotRefTest, OwnersFreeAndLastReleaseFreeOnce) {
  allocator::AllocatorRoot* root = CountingRoot();
  HANDLE go = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  GuardedPtr<char> shared;
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    for (;;) {
      ::WaitForSingleObject(go, INFINITE);
      if (stop) break;
      shared.reset();
      ::SetEvent(done);
    }
  });
  const uint64_t allocated = AllocatedBytes(root);
  for (int i = 0; i < 500; ++i) {
    char* block = static_cast<char*>(root->Alloc(48));
    shared = block;
    ::SetEvent(go);
    allocator::AllocatorRoot::Free(block);
    ::WaitForSingleObject(done, INFINITE);
  }
  stop = true;
  ::SetEvent(go);
  releaser.join();
  ::CloseHandle(go);
  ::CloseHandle(done);
  EXPECT_EQ(AllocatedBytes(root), allocated);
  EXPECT_EQ(root->quarantined_slots(), 0u);
}

TEST(GuardedPtrSlotRefDeathTest, MisuseStops) {
  struct Case {
    const char* what;
    void (*run)();
  };
  const Case kCases[] = {
      {"one byte past the end of the usable bytes",
       [] {
         auto* block = static_cast<char*>(CountingRoot()->Alloc(64));
         const size_t usable = allocator::AllocatorRoot::GetUsableSize(block);
         GuardedPtr<char> pointer(block);
         pointer.Advanced(static_cast<ptrdiff_t>(usable) + 1);
       }},
      {"before the slot",
       [] {
         auto* block = static_cast<char*>(CountingRoot()->Alloc(64));
         GuardedPtr<char> pointer(block + 8);
         pointer.Advanced(-9);
       }},
      {"a second owner free while referenced",
       [] {
         void* block = CountingRoot()->Alloc(64);
         GuardedPtr<char> pointer(static_cast<char*>(block));
         allocator::AllocatorRoot::Free(block);
         allocator::AllocatorRoot::Free(block);
       }},
      {"the count at its limit",
       [] {
         void* block = CountingRoot()->Alloc(64);
         const allocator::SlotOfAddress slot = allocator::FindSlotOfAddress(Address(block));
         allocator::SlotRefCountWord(slot.start, slot.slot_size)
             ->store(allocator::kSlotRefCountLimit | allocator::kSlotRefOwnerBit);
         GuardedPtr<void> pointer(block);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          test::InstallTrapReport();
          c.run();
        },
        "stopped with eax");
  }
}

}  // namespace
}  // namespace base
