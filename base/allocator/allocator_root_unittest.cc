/*
 * Exercises the allocator root through its public calls and compares the results with the root's
 * counters, its span and super page metadata, and what Windows reports for each page. Apart from
 * the internal root test, each test works on a root made by NewRoot, so exact counts and offsets
 * can be expected. The commit failure tests replace the page allocator's system calls through a
 * hook that is not tied to a root, and must put the real calls back. Tests that end in a stop run
 * that part in a child process, so the damage does not reach the parent.
 */
#include "base/allocator/allocator_root.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/oom.h"
#include "base/allocator/page_allocator.h"
#include "base/allocator/reservation_offset_table.h"
#include "base/test/trap_report.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// A root of the test's own, never destroyed (roots keep their super pages
// for good), so that the process's other roots are not disturbed.
AllocatorRoot* NewRoot(uint8_t quarantine_mode_request = 0) {
  AllocatorRootOptions options;
  options.quarantine_mode_request = quarantine_mode_request;
  // The storage is zero-filled and page-aligned, and nothing releases it. Super page metadata
  // points back at its root (ExtentOf(...)->root), so the address has to stay valid for the rest
  // of the process.
  void* storage = ::VirtualAlloc(nullptr, sizeof(AllocatorRoot), MEM_RESERVE | MEM_COMMIT,
                                 PAGE_READWRITE);
  return new (storage) AllocatorRoot(options);
}

// VirtualQuery rounds the address down to its page, so the address of any byte will do. Reserved
// pages, free pages and a failed query all give false.
bool IsCommitted(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info = {};
  if (!::VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info))) return false;
  return info.State == MEM_COMMIT;
}

// The committed pages of a super page, as 4 KiB page indexes.
std::vector<size_t> CommittedPages(uintptr_t super_page) {
  std::vector<size_t> pages;
  for (size_t i = 0; i < kSuperPageSize / kSystemPageSize; ++i) {
    if (IsCommitted(super_page + i * kSystemPageSize)) pages.push_back(i);
  }
  return pages;
}

// Follows the links from the head until one reads as 0. Slots not yet provisioned are not on the
// list and are not counted. The walk takes no lock, so no other thread may use the root meanwhile.
size_t FreeListLength(const SlotSpanRecord* span) {
  size_t length = 0;
  for (uintptr_t slot = Address(span->free_list_head); slot;
       slot = ReadFreeSlotLink(slot, span->bucket->slot_size, true)) {
    ++length;
  }
  return length;
}

// The first slot of a fresh root lies past the metadata and guard pages, and
// past the scanner's 32 KiB bitmap area when the root reserves it; only the
// metadata page and the first slot's pages are committed.
TEST(AllocatorRootTest, FirstSlotOfAFreshRoot) {
  struct Case {
    uint8_t quarantine_mode_request;
    size_t size;
    size_t offset;
    std::vector<size_t> committed_pages;
  };
  // The offset fixes the first slot page: 16 KiB / 4 KiB is page 4, and 48 KiB / 4 KiB is page 12.
  // 5000 bytes need two pages, 4 and 5; 65536 bytes need sixteen, 12 to 27. Page 1 holds the
  // metadata.
  const Case kCases[] = {
      {0, 1, 16 * kKiB, {1, 4}},
      {1, 1, 48 * kKiB, {1, 12}},
      {2, 1, 48 * kKiB, {1, 12}},  // any request gives mode 1
      {0, 5000, 16 * kKiB, {1, 4, 5}},
      {1, 65536, 48 * kKiB, {1, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode request " << int{c.quarantine_mode_request}
                                    << ", size " << c.size);
    // A new root for each case, because the offsets and the page list hold just for the first slot
    // of a root's first super page.
    AllocatorRoot* root = NewRoot(c.quarantine_mode_request);
    EXPECT_EQ(root->quarantine_mode(), c.quarantine_mode_request ? 1 : 0);
    void* slot = root->Alloc(c.size);
    const uintptr_t super_page = Address(slot) & kSuperPageBaseMask;
    EXPECT_TRUE(IsInRegularPool(Address(slot)));
    EXPECT_EQ(Address(slot) - super_page, c.offset);
    // Comparing the whole list also shows that the guard pages and the bitmap area stay
    // uncommitted.
    EXPECT_EQ(CommittedPages(super_page), c.committed_pages);
    EXPECT_EQ(ReservationOffsetEntry(super_page), kOffsetTagNormalBuckets);
    EXPECT_EQ(root->first_extent(), ExtentOf(super_page));
    EXPECT_EQ(ExtentOf(super_page)->root, root);
    EXPECT_EQ(root->reserved_super_page_bytes(), kSuperPageSize);
    // The counter goes by the bucket's slot size, not by the requested size: a 1-byte request
    // counts as 16.
    EXPECT_EQ(root->allocated_bytes(), BucketSlotSize(BucketIndexForSize(c.size)));
    AllocatorRoot::Free(slot);
  }
}

TEST(AllocatorRootTest, SixteenByteBucketProvisionsItsFirstPageInOrder) {
  AllocatorRoot* root = NewRoot();
  void* first = root->Alloc(0);
  SizeBucket& bucket = root->bucket(0);
  SlotSpanRecord* span = bucket.active_head;
  EXPECT_EQ(span->bucket, &bucket);
  EXPECT_EQ(span->SpanStart(), Address(first));
  EXPECT_EQ(span->allocated_count(), 1u);
  // The 16 KiB span has 1024 slots of 16 bytes, but just the first 4 KiB page, 256 slots, is
  // provisioned. One of those is handed out, which leaves 255 on the free list and 768
  // unprovisioned.
  EXPECT_EQ(span->unprovisioned_count(), 1024u - 256u);
  EXPECT_TRUE(span->free_list_in_order());
  EXPECT_EQ(FreeListLength(span), 255u);
  EXPECT_EQ(root->committed_bytes(), kSystemPageSize);
  EXPECT_EQ(AllocatorRoot::GetUsableSize(first), 16u);

  // The free list hands out the page's slots one after the other; the last
  // link of the page is the end of the list (0 and all ones).
  uintptr_t expected = Address(first) + 16;
  // With the first allocation this makes 255 slots handed out, so expected ends at first + 4080,
  // the page's last slot, which is still free.
  for (int i = 0; i < 254; ++i, expected += 16) {
    ASSERT_EQ(Address(root->Alloc(16)), expected);
  }
  // The entry has to be read before the next Alloc hands this slot out, as it is stored in the
  // free slot itself.
  const FreeSlotEntry* last = reinterpret_cast<const FreeSlotEntry*>(expected);
  EXPECT_EQ(last->encoded_next, 0u);
  EXPECT_EQ(last->shadow, ~uint64_t{0});
  EXPECT_EQ(Address(root->Alloc(1)), expected);
  // The next page is committed when its first slot is handed out.
  EXPECT_FALSE(IsCommitted(expected + 16));
  EXPECT_EQ(Address(root->Alloc(1)), expected + 16);
  EXPECT_TRUE(IsCommitted(expected + 16));
  EXPECT_EQ(root->committed_bytes(), 2 * kSystemPageSize);
  // 255 slots up to the end of the loop, then the page's last slot and the first slot of the
  // second page: 257.
  EXPECT_EQ(root->allocated_bytes(), 257u * 16);

  // A freed slot is reused first.
  void* second = reinterpret_cast<void*>(Address(first) + 16);
  AllocatorRoot::Free(second);
  // The freed slot goes to the head of the list, in front of the second page's slots, and the list
  // no longer counts as being in order.
  EXPECT_FALSE(span->free_list_in_order());
  EXPECT_EQ(root->Alloc(16), second);
}

// A request for zero bytes takes a real 16-byte slot, so each result is a different pointer that
// has to be freed. Null has usable size 0, and freeing it does nothing.
TEST(AllocatorRootTest, ZeroBytesGiveDistinctSlots) {
  AllocatorRoot* root = NewRoot();
  void* a = root->Alloc(0);
  void* b = root->Alloc(0);
  EXPECT_NE(a, b);
  EXPECT_EQ(AllocatorRoot::GetUsableSize(a), 16u);
  EXPECT_EQ(AllocatorRoot::GetUsableSize(nullptr), 0u);
  AllocatorRoot::Free(nullptr);
}

// A random mix of sizes and frees keeps the allocated bytes exact, and every
// slot lies inside its span and holds what was written to it.
TEST(AllocatorRootTest, CountersStayExactOverARandomMix) {
  AllocatorRoot* root = NewRoot();
  struct Block {
    unsigned char* pointer;
    size_t size;
    uint32_t slot_size;
  };
  std::vector<Block> blocks;
  uint64_t expected_bytes = 0;
  // The seed is fixed, so a given build goes through the same sequence on every run and a failure
  // can be repeated.
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (int i = 0; i < 4000; ++i) {
    // An empty list forces an allocation, which also keeps the modulo by blocks.size() below from
    // dividing by zero.
    if (blocks.empty() || next() % 3 != 0) {
      const size_t size = (next() >> 8) % (next() % 8 == 0 ? 70000 : 600);
      unsigned char* pointer = static_cast<unsigned char*>(root->Alloc(size));
      ASSERT_GE(AllocatorRoot::GetUsableSize(pointer), size);
      std::memset(pointer, static_cast<int>(i & 0xFF), size);
      // The size can be 0, and Alloc(0) takes a slot of the smallest bucket, so it is looked up
      // here as a 1-byte request.
      const uint32_t slot_size = BucketSlotSize(BucketIndexForSize(size ? size : 1));
      blocks.push_back({pointer, size, slot_size});
      expected_bytes += slot_size;
    } else {
      const size_t index = next() % blocks.size();
      // A copy, because the entry is overwritten by the last one further down.
      const Block block = blocks[index];
      // Samples every 97th byte from byte 16 on; each must still hold the one value the block was
      // filled with. Blocks of 16 bytes or less are not compared.
      for (size_t b = 16; b < block.size; b += 97) ASSERT_EQ(block.pointer[b], block.pointer[16]);
      expected_bytes -= block.slot_size;
      AllocatorRoot::Free(block.pointer);
      // Moving the last entry into the gap removes a block without shifting the rest; their order
      // does not matter.
      blocks[index] = blocks.back();
      blocks.pop_back();
    }
    ASSERT_EQ(root->allocated_bytes(), expected_bytes);
  }
  for (const Block& block : blocks) AllocatorRoot::Free(block.pointer);
  EXPECT_EQ(root->allocated_bytes(), 0u);
  // The final frees did not lower expected_bytes, so it still holds the total from before them,
  // and the recorded maximum cannot be below that.
  EXPECT_GE(root->max_allocated_bytes(), expected_bytes);
}

// Threads that share a root, each freeing blocks another allocated, leave
// it balanced: every slot freed once, every counter back.
TEST(AllocatorRootTest, ThreadsShareARoot) {
  AllocatorRoot* root = NewRoot(1);
  constexpr int kThreads = 8;
  constexpr int kBlocks = 3000;
  // The outer vector gets its full size before any thread starts. Each thread then appends to its
  // own element alone, so the vectors need no lock.
  std::vector<std::vector<void*>> blocks(kThreads);
  auto allocate = [&](int t) {
    for (int i = 0; i < kBlocks; ++i) {
      const size_t size = (i * 37 + t * 11) % (i % 50 == 0 ? 1100000 : 700);
      void* block = root->Alloc(size);
      std::memset(block, t, size < 64 ? size : 64);
      blocks[t].push_back(block);
    }
  };
  // Frees race with allocations of the same sizes on other threads.
  auto free_other = [&](int t) {
    // Thread t frees the list of thread t + 1, and thread 7 that of thread 0, so each list is
    // freed exactly once and never by the thread that filled it.
    for (void* block : blocks[(t + 1) % kThreads]) {
      AllocatorRoot::Free(block);
      AllocatorRoot::Free(root->Alloc(48));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(allocate, t);
  // All allocating threads must have ended before the freeing ones start, since those read vectors
  // that other threads filled.
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(free_other, t);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(root->allocated_bytes(), 0u);
  EXPECT_EQ(root->reserved_direct_map_bytes(), 0u);
  EXPECT_EQ(root->direct_maps(), nullptr);
}

// Spans of one 16 KiB slot each, with enough committed elsewhere in the root
// (a direct mapping) that the ring's size alone decides what is decommitted.
class EmptySpanRingTest : public testing::Test {
 protected:
  static constexpr size_t kSlot = 16384;
  void SetUp() override {
    root_ = NewRoot();
    // 8 MiB is above the largest bucketed size, so this becomes a direct mapping. It is never
    // freed, which keeps the root's committed bytes high throughout the test.
    ballast_ = root_->Alloc(8 * kMiB);
    // Each slot fills a span of its own, so freeing one slot empties one span and puts it in the
    // ring.
    for (void*& slot : slots_) slot = root_->Alloc(kSlot);
  }
  AllocatorRoot* root_ = nullptr;
  void* ballast_ = nullptr;
  void* slots_[18] = {};
};

TEST_F(EmptySpanRingTest, SeventeenthEmptySpanDecommitsTheOldest) {
  // Sixteen frees fill the ring, and its position wraps round to entry 0, where the first freed
  // span sits.
  for (int i = 0; i < 16; ++i) AllocatorRoot::Free(slots_[i]);
  EXPECT_EQ(root_->empty_span_dirty_bytes(), 16 * kSlot);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(IsCommitted(Address(slots_[i]))) << i;
  const uint64_t committed = root_->committed_bytes();

  // The seventeenth empty span takes entry 0. The span of slots_[0] is pushed out and decommitted,
  // so committed bytes drop by one slot, dirty bytes stay at 16 slots and the position moves to 1.
  AllocatorRoot::Free(slots_[16]);
  EXPECT_FALSE(IsCommitted(Address(slots_[0])));
  for (int i = 1; i <= 16; ++i) EXPECT_TRUE(IsCommitted(Address(slots_[i]))) << i;
  EXPECT_EQ(root_->committed_bytes(), committed - kSlot);
  EXPECT_EQ(root_->empty_span_dirty_bytes(), 16 * kSlot);
  EXPECT_EQ(root_->empty_ring_entry(0), SpanOfAddress(Address(slots_[16])));
  EXPECT_FALSE(SpanOfAddress(Address(slots_[0]))->in_empty_ring());
  EXPECT_EQ(root_->empty_ring_position(), 1u);

  // Empty spans are reused before decommitted ones, and a decommitted span
  // comes back zeroed.
  bool zeroed = true;
  // zeroed starts as true, so reading false afterwards shows that the call set it. The reused span
  // was never decommitted and may still hold old bytes.
  EXPECT_EQ(root_->AllocWithFlags(kAllocDefault, kSlot, kSpanPageSize, &zeroed), slots_[16]);
  EXPECT_FALSE(zeroed);
}

// Committing fails once; the root decommits its empty spans and the retry
// succeeds.
int g_commit_failures_left = 0;
// Counts attempts to commit slot memory, the failed ones included, so one failure with a
// successful retry gives 2.
int g_commit_calls = 0;
// Metadata pages are committed with no way back; only slot commits fail.
void* FailingVirtualAlloc(void* address, size_t size, DWORD type, DWORD protection) {
  const uintptr_t offset = reinterpret_cast<uintptr_t>(address) & kSuperPageOffsetMask;
  // Plain reservations pass through uncounted, as do commits at the metadata and side table
  // offsets within a super page. What is left are the commits of slot memory.
  if ((type & MEM_COMMIT) && offset != kMetadataOffset && offset != kSideTableOffset) {
    ++g_commit_calls;
    if (g_commit_failures_left > 0) {
      --g_commit_failures_left;
      ::SetLastError(ERROR_ACCESS_DENIED);  // what Wine gives for a commit it cannot make
      return nullptr;
    }
  }
  return ::VirtualAlloc(address, size, type, protection);
}
BOOL PassingVirtualFree(void* address, size_t size, DWORD type) {
  return ::VirtualFree(address, size, type);
}
// The page allocator is handed a pointer to this table, so it has static storage and outlives each
// test.
constexpr PageAllocatorSystemForTesting kFailingCommits = {&FailingVirtualAlloc,
                                                          &PassingVirtualFree};

class CommitFailureTest : public EmptySpanRingTest {
 protected:
  // Runs even when an ASSERT ends the test early, so the failing calls do not stay in place for
  // later tests.
  void TearDown() override { SetPageAllocatorSystemForTesting(nullptr); }
  void InjectCommitFailures(int count) {
    // The counters are set before the hook goes in, so the first commit through it already sees
    // them.
    g_commit_failures_left = count;
    g_commit_calls = 0;
    SetPageAllocatorSystemForTesting(&kFailingCommits);
  }
};

TEST_F(CommitFailureTest, RetriesAfterDecommittingEmptySpans) {
  // Four freed slots leave four empty spans still committed, which gives the root something to
  // decommit when a commit fails.
  for (int i = 0; i < 4; ++i) AllocatorRoot::Free(slots_[i]);
  ASSERT_EQ(root_->empty_span_dirty_bytes(), 4 * kSlot);
  InjectCommitFailures(1);
  // The bucket for 1000 bytes has no span yet, so this request must commit memory. The first
  // attempt fails, the empty spans are decommitted, and the second attempt succeeds.
  void* slot = root_->Alloc(1000);
  EXPECT_NE(slot, nullptr);
  EXPECT_EQ(g_commit_calls, 2);
  EXPECT_EQ(root_->empty_span_dirty_bytes(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(IsCommitted(Address(slots_[i]))) << i;
}

TEST_F(CommitFailureTest, SecondFailureGivesNullOrEndsTheProcess) {
  // Two failures use up both the first attempt and the retry.
  InjectCommitFailures(2);
  EXPECT_EQ(root_->AllocWithFlags(kAllocReturnNull, 1000), nullptr);
  EXPECT_EQ(g_commit_calls, 2);
  // A direct mapping gives its reservation back.
  InjectCommitFailures(2);
  const uint64_t reserved = root_->reserved_direct_map_bytes();
  EXPECT_EQ(root_->AllocWithFlags(kAllocReturnNull, 3 * kMiB), nullptr);
  EXPECT_EQ(root_->reserved_direct_map_bytes(), reserved);
  // With the real calls back, the root still serves requests: a failed commit leaves it usable.
  SetPageAllocatorSystemForTesting(nullptr);
  EXPECT_NE(root_->Alloc(1000), nullptr);

  // The statement runs in a child process, so these injected failures do not carry over to the
  // parent. Without kAllocReturnNull, the second failure ends the process with the out-of-memory
  // code.
  EXPECT_EXIT(
      {
        InjectCommitFailures(2);
        root_->Alloc(3000);
      },
      testing::ExitedWithCode(static_cast<int>(kAllocatorOutOfMemoryExceptionCode)), "");
}

// Misuse and corruption stop the process before anything else is touched.
TEST(AllocatorRootDeathTest, MisuseAndCorruptionStop) {
  // One root can serve every case, because each runs in a child process and the parent's root is
  // left untouched.
  AllocatorRoot* root = NewRoot();
  struct Case {
    const char* what;
    void (*run)(AllocatorRoot* root);
  };
  const Case kCases[] = {
      {"double free",
       [](AllocatorRoot* root) {
         void* slot = root->Alloc(32);
         // This second slot keeps the span's count at 1 after the first free, so the second free
         // is stopped as a double free and not as one into an empty span.
         root->Alloc(32);
         AllocatorRoot::Free(slot);
         AllocatorRoot::Free(slot);
       }},
      {"free into a span with nothing allocated",
       [](AllocatorRoot* root) {
         void* a = root->Alloc(48);
         void* b = root->Alloc(48);
         AllocatorRoot::Free(a);
         // Slot a heads the free list, so freeing b does not look like a double free; the zero
         // count is what has to stop it.
         SpanOfAddress(Address(b))->set_allocated_count(0);
         AllocatorRoot::Free(b);
       }},
      {"overwritten shadow",
       [](AllocatorRoot* root) {
         void* a = root->Alloc(64);
         // The slot after a is the head of the free list. Flipping one bit means its shadow no
         // longer matches its link, which the next allocation finds when it takes that slot.
         reinterpret_cast<FreeSlotEntry*>(Address(a) + 64)->shadow ^= 1;
         root->Alloc(64);
       }},
      {"link into the first span page",
       [](AllocatorRoot* root) {
         void* a = root->Alloc(80);
         // The address lies within the super page, but in its first 16 KiB, where no slot can be.
         // FreeSlotEntry::Write stores a matching shadow, so the entry itself is well formed and
         // the stop must come from the check on the link's target.
         const uintptr_t bad = (Address(a) & kSuperPageBaseMask) + 4096;
         FreeSlotEntry::Write(Address(a) + 80, bad);
         root->Alloc(80);
       }},
      {"link into another super page",
       [](AllocatorRoot* root) {
         void* a = root->Alloc(96);
         // Again a well-formed entry, this time with a target one super page further on.
         FreeSlotEntry::Write(Address(a) + 96, Address(a) + kSuperPageSize);
         root->Alloc(96);
       }},
      // The C runtime DLL's own allocations come from this heap.
      {"freeing the system heap's memory",
       [](AllocatorRoot*) { AllocatorRoot::Free(::HeapAlloc(::GetProcessHeap(), 0, 16)); }},
      {"sizing a stack address",
       [](AllocatorRoot*) {
         int local = 0;
         AllocatorRoot::GetUsableSize(&local);
       }},
      {"reallocating the system heap's memory",
       [](AllocatorRoot* root) {
         root->TryReallocInPlace(::HeapAlloc(::GetProcessHeap(), 0, 16), 32);
       }},
      {"a full-span count at its limit",
       [](AllocatorRoot* root) {
         SizeBucket& bucket = root->bucket(BucketIndexForSize(16384));
         // The count of full spans sits above the low 8 bits. It starts at its limit here, so
         // counting one more full span must stop the process instead of overflowing the field.
         bucket.pages_and_full_count |= SizeBucket::kMaxFullSpans << 8;
         root->Alloc(16384);
         root->Alloc(16384);  // the first span is found full
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The text is matched against the child's error output, so the trap report is installed in the
    // child before the case runs.
    EXPECT_DEATH(
        {
          test::InstallTrapReport();
          c.run(root);
        },
        "stopped with eax");
  }
}

TEST(AllocatorRootDeathTest, TooLargeEndsAsOutOfMemory) {
  AllocatorRoot* root = NewRoot();
  // One byte more than 0x7FE00000, the largest size that DirectMapTest maps.
  EXPECT_EQ(root->AllocWithFlags(kAllocReturnNull, 0x7FE00001), nullptr);
  // Rounding this size up to a page would wrap round to 0, so it has to be refused before any such
  // arithmetic.
  EXPECT_EQ(root->AllocWithFlags(kAllocReturnNull, ~size_t{0}), nullptr);
  EXPECT_EXIT(root->Alloc(0x7FE00001),
              testing::ExitedWithCode(static_cast<int>(kAllocatorOutOfMemoryExceptionCode)), "");
}

TEST(DirectMapTest, BoundarySizes) {
  struct Case {
    size_t size;
    size_t reservation;
    size_t committed;
  };
  // The slot is rounded up to 4 KiB and 32 KiB is added before rounding to the reservation. 983041
  // becomes 987136 and fits in 2 MiB. 2 MiB - 32 KiB fills 2 MiB exactly; one byte more makes the
  // slot 2 MiB - 28 KiB, and the reservation 4 MiB.
  const Case kCases[] = {
      {983041, 2 * kMiB, 987136},
      {2 * kMiB - 32 * kKiB, 2 * kMiB, 2 * kMiB - 32 * kKiB},
      {2 * kMiB - 32 * kKiB + 1, 4 * kMiB, 2 * kMiB - 28 * kKiB},
      {0x7FE00000, 2048 * kMiB, 0x7FE00000},
  };
  AllocatorRoot* root = NewRoot();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    const uint64_t committed_before = root->committed_bytes();
    bool zeroed = false;
    void* slot = root->AllocWithFlags(kAllocDefault, c.size, kSpanPageSize, &zeroed);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(zeroed);
    const uintptr_t start = Address(slot) - 16 * kKiB;
    EXPECT_EQ(start % kSuperPageSize, 0u);
    EXPECT_EQ(root->reserved_direct_map_bytes(), c.reservation);
    // Just the slot's pages count here; the metadata page, which is committed too, is not
    // included.
    EXPECT_EQ(root->committed_bytes() - committed_before, c.committed);
    EXPECT_EQ(AllocatorRoot::GetUsableSize(slot), c.size);
    EXPECT_EQ(root->direct_maps()->reservation_size, c.reservation);
    EXPECT_TRUE(IsCommitted(start + kSystemPageSize));
    EXPECT_FALSE(IsCommitted(start));
    EXPECT_TRUE(IsCommitted(Address(slot) + c.committed - 1));
    for (size_t i = 0; i < c.reservation / kSuperPageSize; ++i) {
      // Each entry tells how many super pages back the mapping starts, so an address anywhere in
      // it leads to the start.
      EXPECT_EQ(ReservationOffsetEntry(start + i * kSuperPageSize), i);
    }
    static_cast<unsigned char*>(slot)[c.size - 1] = 1;

    AllocatorRoot::Free(slot);
    EXPECT_EQ(root->reserved_direct_map_bytes(), 0u);
    EXPECT_EQ(root->committed_bytes(), committed_before);
    EXPECT_EQ(root->direct_maps(), nullptr);
    EXPECT_FALSE(IsCommitted(Address(slot)));
    for (size_t i = 0; i < c.reservation / kSuperPageSize; ++i) {
      EXPECT_EQ(ReservationOffsetEntry(start + i * kSuperPageSize), kOffsetTagNotInUse);
    }
    // The super pages are back in the pool: they can be taken again.
    EXPECT_EQ(GetPoolManager().Reserve(kRegularPool, start, c.reservation), start);
    // Undoes the reservation made by the check above, so the next case finds the pool as it was.
    GetPoolManager().UnreserveAndDecommit(kRegularPool, start, c.reservation);
  }
}

TEST(DirectMapTest, ReallocationInPlace) {
  AllocatorRoot* root = NewRoot();
  struct Case {
    size_t from;
    size_t to;
    bool in_place;
  };
  // 10 MiB plus 32 KiB reserves 12 MiB, and 80% of that is 9.6 MiB: shrinking to 9 MiB would need
  // 10 MiB and stays, while 7 MiB would need 8 MiB and moves. Growth works up to what the
  // reservation holds. A bucketed block stays if the new size belongs to the same slot size: 97 to
  // 112 share the 112-byte slot, 96 and 113 do not.
  const Case kCases[] = {
      {10 * kMiB, 7 * kMiB, false},   // 8 MiB would be below 80% of 12 MiB
      {10 * kMiB, 9 * kMiB, true},
      {10 * kMiB, 12 * kMiB - 32 * kKiB, true},
      {10 * kMiB, 12 * kMiB - 32 * kKiB + 1, false},
      {10 * kMiB, 983040, false},     // far below 80%
      {983041, 2 * kMiB - 32 * kKiB, true},
      {983041, 0, false},
      {1000, 1000, true},
      {100, 112, true},
      {100, 97, true},
      {100, 96, false},
      {100, 113, false},
      {129, 160, true},               // the same used class
      {129, 161, false},
      {983040, 983041, false},
      {983040, 917505, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    void* block = root->Alloc(c.from);
    // Taken before the call, since the checks below compare against the state the reallocation
    // started from.
    const uint64_t committed = root->committed_bytes();
    const uint64_t allocated = root->allocated_bytes();
    const size_t old_usable = AllocatorRoot::GetUsableSize(block);
    EXPECT_EQ(root->TryReallocInPlace(block, c.to), c.in_place);
    if (c.in_place && c.from > kMaxBucketedSize) {
      const size_t new_slot = (c.to + kSystemPageSize - 1) & ~(kSystemPageSize - 1);
      const size_t old_slot = (c.from + kSystemPageSize - 1) & ~(kSystemPageSize - 1);
      EXPECT_EQ(AllocatorRoot::GetUsableSize(block), c.to);
      EXPECT_EQ(root->committed_bytes(), committed + new_slot - old_slot);
      EXPECT_EQ(root->allocated_bytes(), allocated + new_slot - old_slot);
      EXPECT_EQ(IsCommitted(Address(block) + new_slot - 1), true);
      // The page behind the slot must be uncommitted after growing as well as after shrinking.
      // Even at 12 MiB - 32 KiB it still lies inside the reservation, 16 KiB before its end.
      EXPECT_EQ(IsCommitted(Address(block) + new_slot), false);
      static_cast<unsigned char*>(block)[c.to - 1] = 1;
    } else {
      // A bucketed slot stays as it is; a single-slot span that keeps the
      // requested size keeps the new one.
      const bool keeps_raw_size = SpanOfAddress(Address(block))->stores_raw_size();
      // Without a stored size the usable size remains that of the slot, so 100 -> 97 still gives
      // 112. A refused call leaves the old value in both cases.
      EXPECT_EQ(AllocatorRoot::GetUsableSize(block),
                c.in_place && keeps_raw_size ? c.to : old_usable);
      EXPECT_EQ(root->committed_bytes(), committed);
    }
    AllocatorRoot::Free(block);
  }
}

// A span alignment above 16 KiB carves a fresh span at that alignment and
// marks the span pages skipped for it; a direct mapping puts its slot at the
// alignment, with span page 1 pointing forward to the slot's record.
TEST(AllocatorRootTest, AlignedSpansAndMappings) {
  AllocatorRoot* root = NewRoot();
  void* first = root->Alloc(16);
  const uintptr_t super_page = Address(first) & kSuperPageBaseMask;
  ASSERT_EQ(Address(first) - super_page, 16 * kKiB);
  // The first span takes span page 1, so the next 64 KiB boundary is span page 4, and pages 2 and
  // 3 are skipped.
  void* small_aligned = root->AllocWithFlags(kAllocDefault, 100, 64 * kKiB);
  EXPECT_EQ(Address(small_aligned), super_page + 64 * kKiB);
  const SpanPageRecord* records = MetadataOf(super_page);
  EXPECT_EQ(records[2].page_flags, SpanPageRecord::kSkippedBit);
  EXPECT_EQ(records[3].page_flags, SpanPageRecord::kSkippedBit);
  for (size_t i = 0; i < 4; ++i) {
    // Each record holds its distance from the first record of the span, so any page of the span
    // leads back to it.
    EXPECT_EQ(records[4 + i].page_flags, SpanPageRecord::kInSpanBit | i) << i;
  }
  // The aligned span serves the bucket's next requests as well.
  EXPECT_EQ(Address(root->Alloc(100)), super_page + 64 * kKiB + 112);
  AllocatorRoot::Free(small_aligned);

  void* mapped = root->AllocWithFlags(kAllocDefault, kMiB, 64 * kKiB);
  const uintptr_t start = Address(mapped) & kSuperPageBaseMask;
  EXPECT_EQ(Address(mapped) - start, 64 * kKiB);
  // A slot normally starts 16 KiB into the mapping; 64 KiB - 16 KiB leaves 48 KiB of padding.
  EXPECT_EQ(root->direct_maps()->alignment_offset, 48 * kKiB);
  const SpanPageRecord* mapping_records = MetadataOf(start);
  // Record 1 is where the slot's record would normally be; the 3 stored with the skipped bit leads
  // from there to record 4, as 64 KiB / 16 KiB = 4.
  EXPECT_EQ(mapping_records[1].page_flags, SpanPageRecord::kSkippedBit | 3);
  EXPECT_EQ(mapping_records[4].page_flags, SpanPageRecord::kInSpanBit);
  EXPECT_EQ(mapping_records[5].page_flags, SpanPageRecord::kInSpanBit | 1);
  EXPECT_EQ(AllocatorRoot::GetUsableSize(mapped), kMiB);
  AllocatorRoot::Free(mapped);
  EXPECT_EQ(root->reserved_direct_map_bytes(), 0u);
}

TEST(InternalRootTest, OneRootWithEverythingOff) {
  AllocatorRoot* root = GetInternalRoot();
  EXPECT_EQ(GetInternalRoot(), root);
  EXPECT_EQ(root->quarantine_mode(), 0);
  EXPECT_EQ(root->extras(), 0u);
  void* block = InternalAlloc(40);
  // Any block leads to its root through the extent of its super page, which shows that
  // InternalAlloc draws on this same root.
  EXPECT_EQ(ExtentOf(Address(block) & kSuperPageBaseMask)->root, root);
  EXPECT_EQ(AllocatorRoot::GetUsableSize(block), 48u);
  InternalFree(block);
}

}  // namespace
}  // namespace base::allocator
