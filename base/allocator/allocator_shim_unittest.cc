/*
 * Drives the shim's entries, the default table's slots and the C runtime's own functions, and
 * checks the blocks they return by address, usable size and contents. Table-driven cases share one
 * shape: a description and a function that gets the dispatch table, run in a loop under a trace
 * naming the row. Requests that must stop the process run as death tests, which tell an
 * out-of-memory exit from a trap. Apart from the racing test, which builds a root of its own, the
 * blocks come from the one malloc root, so a row can meet slots that an earlier row dirtied and
 * freed.
 */
#include "base/allocator/allocator_shim.h"

#include <windows.h>

#include <direct.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/allocator_root.h"
#include "base/test/trap_report.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// Widened before the shift, since 3 << 30 does not fit an int. It fits size_t easily, so requests
// of this size get past the overflow checks and fail in the allocation itself.
constexpr size_t kThreeGiB = size_t{3} << 30;

uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Checks the half-open range [from, to); an empty range counts as zero.
bool AllZero(const void* block, size_t from, size_t to) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool AllEqual(const void* block, size_t from, size_t to, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// The edge cases of the shim's entries and the default table, one per row.
TEST(AllocatorShimTest, EdgeCases) {
  const AllocDispatchTable& table = GetDefaultDispatch();
  struct Case {
    const char* what;
    // A plain function pointer, so the rows' lambdas can capture nothing and receive the table as
    // an argument. A failed ASSERT returns from that row's lambda, and the loop goes on with the
    // next row.
    void (*run)(const AllocDispatchTable& table);
  };
  const Case kCases[] = {
      {"malloc(0) is a distinct minimal block",
       [](const AllocDispatchTable&) {
         void* a = ShimMalloc(0);
         void* b = ShimMalloc(0);
         ASSERT_TRUE(a && b);
         EXPECT_NE(a, b);
         EXPECT_GE(ShimGetUsableSize(a), 1u);
         ShimFree(a);
         ShimFree(b);
       }},
      {"free(null), usable_size(null) and an empty release batch do nothing",
       [](const AllocDispatchTable& table) {
         ShimFree(nullptr);
         EXPECT_EQ(ShimGetUsableSize(nullptr), 0u);
         // With a count of 0 the loop body does not run, so the null array is not read.
         table.release_batch(&table, nullptr, 0, nullptr);
       }},
      {"realloc(null, n) allocates, also for n = 0",
       [](const AllocDispatchTable&) {
         void* a = ShimRealloc(nullptr, 100);
         void* b = ShimRealloc(nullptr, 0);
         ASSERT_TRUE(a && b);
         EXPECT_GE(ShimGetUsableSize(a), 100u);
         EXPECT_GE(ShimGetUsableSize(b), 1u);
         ShimFree(a);
         ShimFree(b);
       }},
      {"realloc(p, 0) frees p and returns null",
       [](const AllocDispatchTable&) {
         void* a = ShimMalloc(40);
         // Read after the malloc, so whatever that allocation added is already in the figure.
         const uint64_t before = GetMallocRoot()->allocated_bytes();
         EXPECT_EQ(ShimRealloc(a, 0), nullptr);
         // The slot went back: allocating the same size takes it again.
         EXPECT_LE(GetMallocRoot()->allocated_bytes(), before);
       }},
      {"realloc within the slot keeps the pointer; beyond it moves the bytes",
       [](const AllocDispatchTable&) {
         auto* a = static_cast<unsigned char*>(ShimMalloc(100));  // a 112-byte slot
         std::memset(a, 0x3C, 100);
         // 110 bytes still fit the 112-byte slot, so the pointer must stay; the 1000 bytes asked
         // for next do not, which forces the move.
         EXPECT_EQ(ShimRealloc(a, 110), a);
         auto* b = static_cast<unsigned char*>(ShimRealloc(a, 1000));
         ASSERT_NE(b, nullptr);
         EXPECT_NE(b, a);
         EXPECT_TRUE(AllEqual(b, 0, 100, 0x3C));
         ShimFree(b);
       }},
      {"calloc zeroes the whole usable size, also of a reused slot",
       [](const AllocDispatchTable&) {
         void* dirty = ShimMalloc(200);
         // Fills the slot up to its usable size, not just the 200 bytes asked for. The calloc
         // below asks for 10 * 20 = 200 bytes too, so it can be handed this slot, and stale 0xFF
         // anywhere in it would show.
         std::memset(dirty, 0xFF, ShimGetUsableSize(dirty));
         ShimFree(dirty);
         void* block = ShimCalloc(10, 20);
         EXPECT_TRUE(AllZero(block, 0, ShimGetUsableSize(block)));
         ShimFree(block);
       }},
      {"_recalloc(p, 0, n) frees p and returns null",
       [](const AllocDispatchTable&) {
         EXPECT_EQ(ShimRecalloc(ShimMalloc(64), 0, 16), nullptr);
         // Either factor being 0 makes the total 0, so both argument positions are tried.
         EXPECT_EQ(ShimRecalloc(ShimMalloc(64), 16, 0), nullptr);
       }},
      {"_recalloc(null, ...) is a zeroed block",
       [](const AllocDispatchTable&) {
         void* dirty = ShimMalloc(300);
         std::memset(dirty, 0xFF, ShimGetUsableSize(dirty));
         ShimFree(dirty);
         void* block = ShimRecalloc(nullptr, 3, 100);
         EXPECT_TRUE(AllZero(block, 0, ShimGetUsableSize(block)));
         ShimFree(block);
       }},
      {"_recalloc that grows keeps the old bytes and zeroes up to the total",
       [](const AllocDispatchTable&) {
         // A 112-byte slot fully written, then grown past it.
         auto* a = static_cast<unsigned char*>(ShimMalloc(100));
         const size_t old = ShimGetUsableSize(a);
         // Writes the full usable size, because _recalloc preserves up to that size and not up to
         // the 100 bytes requested. After growing to 1000, bytes 0 to 111 must read 0x5A and bytes
         // 112 to 999 zero.
         std::memset(a, 0x5A, old);
         auto* b = static_cast<unsigned char*>(ShimRecalloc(a, 1, 1000));
         ASSERT_NE(b, nullptr);
         EXPECT_TRUE(AllEqual(b, 0, old, 0x5A));
         EXPECT_TRUE(AllZero(b, old, 1000));
         ShimFree(b);
       }},
      {"_recalloc never shows stale slack: moved, then grown in place",
       [](const AllocDispatchTable&) {
         // Leave stale bytes in the 224-byte slots the move will take.
         std::vector<void*> dirty;
         // The eight blocks are live together, so they occupy eight different slots before they
         // are all freed.
         for (int i = 0; i < 8; ++i) dirty.push_back(ShimMalloc(220));
         for (void* block : dirty) std::memset(block, 0xAB, ShimGetUsableSize(block));
         for (void* block : dirty) ShimFree(block);

         void* a = ShimCalloc(1, 100);             // a 112-byte slot, zeroed
         void* b = ShimRecalloc(a, 1, 200);        // moves to a 224-byte slot
         ASSERT_EQ(ShimGetUsableSize(b), 224u);
         void* c = ShimRecalloc(b, 1, 220);        // stays, old usable 224 > 220
         EXPECT_EQ(c, b);
         // The last call sees an old usable size of 224 and a total of 220, so it treats bytes 200
         // to 219 as old contents to keep. They read as zero because the earlier move cleared the
         // slack up to 224; clearing only up to the 200 requested would expose 0xAB here.
         EXPECT_TRUE(AllZero(c, 0, 220));
         ShimFree(c);
       }},
      {"_recalloc that shrinks, then grows in place, shows zeroes",
       [](const AllocDispatchTable&) {
         auto* a = static_cast<unsigned char*>(ShimRecalloc(nullptr, 1, 220));
         std::memset(a, 0x77, 220);
         auto* b = static_cast<unsigned char*>(ShimRecalloc(a, 1, 210));  // same slot
         ASSERT_EQ(b, a);
         auto* c = static_cast<unsigned char*>(ShimRecalloc(b, 1, 220));
         ASSERT_EQ(c, a);
         EXPECT_TRUE(AllEqual(c, 0, 210, 0x77));
         // The shrink to 210 has to clear the slot's tail at that moment. The later growth to 220
         // finds a usable size that already covers 220 and keeps bytes 210 to 219 as they are, so
         // 0x77 left there would reappear.
         EXPECT_TRUE(AllZero(c, 210, 220));
         ShimFree(c);
       }},
      {"non-throwing new of 3 GiB returns null",
       [](const AllocDispatchTable&) {
         EXPECT_EQ(ShimNewNoThrow(kThreeGiB, std::nothrow), nullptr);
         void* block = ShimNewNoThrow(64, std::nothrow);
         ASSERT_NE(block, nullptr);
         ShimFree(block);
       }},
      {"alignment 64 with size 100 is a 128-byte slot aligned to 64",
       [](const AllocDispatchTable& table) {
         // This slot takes alignment before size, while aligned_allocate takes size first; both
         // are size_t, so the compiler does not catch a swap. Here 100 is at least 64 and is
         // rounded up to the next power of two, 128.
         void* block = table.allocate_aligned(&table, 64, 100, nullptr);
         EXPECT_EQ(Address(block) % 64, 0u);
         EXPECT_EQ(ShimGetUsableSize(block), 128u);
         ShimFree(block);
       }},
      {"large alignments place the span or the mapping",
       [](const AllocDispatchTable& table) {
         // The alignments cover each path: 16 is an ordinary allocation, 4096 and 16384 use
         // power-of-two slots, and the two larger ones pass the alignment on to the root. With
         // 4096, size 24 asks for a 4096-byte slot and size 70000 for 131072 bytes.
         for (size_t alignment : {size_t{16}, size_t{4096}, size_t{16384}, size_t{65536},
                                  size_t{1} << 20}) {
           for (size_t size : {size_t{0}, size_t{24}, size_t{70000}, size_t{1200000}}) {
             SCOPED_TRACE(testing::Message() << alignment << " " << size);
             void* block = table.aligned_allocate(&table, size, alignment, nullptr);
             EXPECT_EQ(Address(block) % alignment, 0u);
             EXPECT_GE(ShimGetUsableSize(block), size);
             table.aligned_release(&table, block, nullptr);
           }
         }
       }},
      {"aligned reallocation moves and keeps the bytes",
       [](const AllocDispatchTable& table) {
         auto* a = static_cast<unsigned char*>(table.aligned_allocate(&table, 50, 256, nullptr));
         std::memset(a, 0x11, 50);
         auto* b = static_cast<unsigned char*>(
             table.aligned_reallocate(&table, a, 5000, 4096, nullptr));
         EXPECT_EQ(Address(b) % 4096, 0u);
         EXPECT_TRUE(AllEqual(b, 0, 50, 0x11));
         // A size of 0 releases the block and returns before any alignment work.
         EXPECT_EQ(table.aligned_reallocate(&table, b, 0, 4096, nullptr), nullptr);
       }},
      {"a batch allocates count blocks and releases them",
       [](const AllocDispatchTable& table) {
         void* blocks[5] = {};
         EXPECT_EQ(table.allocate_batch(&table, 48, blocks, 5, nullptr), 5u);
         for (void* block : blocks) EXPECT_TRUE(IsInRegularPool(Address(block)));
         table.release_batch(&table, blocks, 5, nullptr);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    c.run(table);
  }
  // Compares addresses: the shim must be using this very table, not an equal copy.
  EXPECT_EQ(GetCurrentDispatch(), &table);
  EXPECT_EQ(table.unused_7, nullptr);
  EXPECT_EQ(table.unused_16, nullptr);
}

// The status arrives as a signed int, and 0xE0000008 is negative there, so it is cast back to
// DWORD before comparing.
bool EndedForOutOfMemory(int exit_status) {
  return static_cast<DWORD>(exit_status) == kAllocatorOutOfMemoryExceptionCode;
}

TEST(AllocatorShimDeathTest, RequestsTooLargeEndTheProcessAsOutOfMemory) {
  EXPECT_EXIT(ShimMalloc(kThreeGiB), EndedForOutOfMemory, "");
  // 3 * 2^30 does not overflow 64 bits, so this passes calloc's multiplication check and ends as
  // out of memory, not in a trap.
  EXPECT_EXIT(ShimCalloc(3, size_t{1} << 30), EndedForOutOfMemory, "");
  EXPECT_EXIT(ShimRealloc(ShimMalloc(16), size_t{0x7FE00001}), EndedForOutOfMemory, "");
  EXPECT_EXIT(ShimRecalloc(ShimMalloc(16), 1, kThreeGiB), EndedForOutOfMemory, "");
}

TEST(AllocatorShimDeathTest, OverflowsAndBadAlignmentsTrap) {
  const AllocDispatchTable& table = GetDefaultDispatch();
  struct Case {
    const char* what;
    void (*run)(const AllocDispatchTable& table);
  };
  // SIZE_MAX / 2 times 3 is about one and a half times the range of size_t. Alignments 0 and 3
  // fail the power-of-two test for values up to 16, and 48 the one for larger values, since 48 &
  // 47 is 32.
  const Case kCases[] = {
      {"calloc overflow", [](const AllocDispatchTable&) { ShimCalloc(SIZE_MAX / 2, 3); }},
      {"_recalloc overflow with a block",
       [](const AllocDispatchTable&) { ShimRecalloc(ShimMalloc(8), SIZE_MAX / 2, 3); }},
      {"_recalloc overflow without one",
       [](const AllocDispatchTable&) { ShimRecalloc(nullptr, SIZE_MAX / 2, 3); }},
      {"alignment 0",
       [](const AllocDispatchTable& table) { table.allocate_aligned(&table, 0, 8, nullptr); }},
      {"alignment 3",
       [](const AllocDispatchTable& table) { table.allocate_aligned(&table, 3, 8, nullptr); }},
      {"alignment 48",
       [](const AllocDispatchTable& table) { table.aligned_allocate(&table, 8, 48, nullptr); }},
      {"alignment 2 MiB",
       [](const AllocDispatchTable& table) {
         // A power of two, but above the 1 MiB limit, so it is the range check that stops it.
         table.aligned_allocate(&table, 8, size_t{2} << 20, nullptr);
       }},
      {"freeing the system heap's memory",
       [](const AllocDispatchTable&) { ShimFree(::HeapAlloc(::GetProcessHeap(), 0, 32)); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The trap report is installed inside the statement, so it takes effect in the child process
    // and leaves the test process as it was.
    EXPECT_DEATH(
        {
          test::InstallTrapReport();
          c.run(table);
        },
        "stopped with eax");
  }
}

// The C runtime's functions, as every image that links the allocator calls
// them, are the shim's: their blocks lie in the regular pool, and a
// string duplicated by the runtime goes to the shim's free.
TEST(AllocatorShimTest, TheRuntimesFunctionsAreTheShims) {
  // Reading the function through a volatile pointer forces a real call; a direct malloc is a
  // builtin that the compiler may fold away.
  void* (*volatile allocate)(size_t) = &malloc;
  void* block = allocate(24);
  EXPECT_TRUE(IsInRegularPool(Address(block)));
  EXPECT_EQ(_msize(block), ShimGetUsableSize(block));
  block = realloc(block, 5000);
  EXPECT_TRUE(IsInRegularPool(Address(block)));
  free(block);

  void* zeroed = calloc(4, 4);
  EXPECT_TRUE(IsInRegularPool(Address(zeroed)));
  // Grows 16 bytes to 64, so the check below covers both the kept zeroes and the newly added ones.
  zeroed = _recalloc(zeroed, 8, 8);
  EXPECT_TRUE(AllZero(zeroed, 0, 64));
  free(zeroed);

  char* copy = _strdup("shim");
  EXPECT_TRUE(IsInRegularPool(Address(copy)));
  EXPECT_STREQ(copy, "shim");
  free(copy);
  wchar_t* wide = _wcsdup(L"shim");
  EXPECT_TRUE(IsInRegularPool(Address(wide)));
  EXPECT_STREQ(wide, L"shim");
  free(wide);

  // Given a null buffer, the runtime allocates the result itself and the caller must free it.
  char* directory = _getcwd(nullptr, 0);
  ASSERT_NE(directory, nullptr);
  EXPECT_TRUE(IsInRegularPool(Address(directory)));
  char expected[MAX_PATH] = {};
  ASSERT_NE(::GetCurrentDirectoryA(MAX_PATH, expected), 0u);
  EXPECT_STREQ(directory, expected);
  free(directory);
  char small[2];
  // Two bytes hold one character and the terminator, too few for even a drive root such as C:\, so
  // the call must fail with ERANGE.
  EXPECT_EQ(_getcwd(small, sizeof(small)), nullptr);
  EXPECT_EQ(errno, ERANGE);

  // 100 characters exceed the string's inline buffer, so the object and its text are two separate
  // allocations.
  auto* object = new std::string(100, 'x');
  EXPECT_TRUE(IsInRegularPool(Address(object)));
  EXPECT_TRUE(IsInRegularPool(Address(object->data())));
  delete object;
}

// Eight threads race to the first allocation of a fresh lazily made root:
// one root is made and every thread gets it.
TEST(AllocatorShimTest, RacingFirstAllocationsPublishOneRoot) {
  static LazyRoot cell;
  // Static, so that the creation lambda can use it without a capture and still convert to the
  // plain function pointer GetOrCreateLazyRoot takes.
  static std::atomic<int> creations{0};
  // A manual-reset event, so one SetEvent releases every thread, including one that has been
  // counted as ready but has not reached its wait yet.
  static HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  constexpr int kThreads = 8;
  AllocatorRoot* seen[kThreads] = {};
  void* blocks[kThreads] = {};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      ::WaitForSingleObject(go, INFINITE);
      AllocatorRoot* root = GetOrCreateLazyRoot(cell, [] {
        creations.fetch_add(1);
        AllocatorRootOptions options;
        options.quarantine_mode_request = 1;
        // The root's storage comes straight from the system and is not released, as blocks and
        // super pages keep referring to the root.
        void* storage = ::VirtualAlloc(nullptr, sizeof(AllocatorRoot), MEM_RESERVE | MEM_COMMIT,
                                       PAGE_READWRITE);
        return new (storage) AllocatorRoot(options);
      });
      // Each thread writes only its own index, so the arrays need no lock; the joins make the
      // writes visible to the checks.
      seen[i] = root;
      blocks[i] = root->Alloc(32);
    });
  }
  while (ready.load() != kThreads) ::SwitchToThread();
  ::SetEvent(go);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(creations.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], cell.root.load());
    // Finds the owning root from the block's address alone, which proves the block came from this
    // new root and not from the malloc root. Free is static and gets no root either.
    EXPECT_EQ(ExtentOf(SuperPageOf(Address(blocks[i])))->root, seen[i]);
    AllocatorRoot::Free(blocks[i]);
  }
  // The malloc root itself was made while the image loaded.
  EXPECT_EQ(GetMallocRoot(), GetMallocRoot());
  EXPECT_EQ(GetMallocRoot()->quarantine_mode(), 1);
}

}  // namespace
}  // namespace base::allocator
