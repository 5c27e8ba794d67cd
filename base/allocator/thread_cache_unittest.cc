#include "base/allocator/thread_cache.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/allocator/allocator_root.h"
#include "base/allocator/slot_span.h"
#include "base/test/trap_report.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

AllocatorRoot* NewRoot(const AllocatorRootOptions& options) {
  void* storage = ::VirtualAlloc(nullptr, sizeof(AllocatorRoot), MEM_RESERVE | MEM_COMMIT,
                                 PAGE_READWRITE);
  return new (storage) AllocatorRoot(options);
}

constexpr uint64_t kQuarantineCapacity = 1 << 20;

// The process's one thread-cache root, made by the first test that needs
// it; it also has a lightweight quarantine, so that caches get a branch.
AllocatorRoot* CacheRoot() {
  if (AllocatorRoot* root = ThreadCache::CacheRoot()) return root;
  AllocatorRootOptions options;
  options.quarantine_mode_request = 1;
  options.thread_cache = 1;
  options.lightweight_quarantine = 1;
  options.lightweight_quarantine_capacity = kQuarantineCapacity;
  return NewRoot(options);
}

// The calling thread's cache for the cache root, emptied.
ThreadCache* EmptyCache() {
  AllocatorRoot* root = CacheRoot();
  AllocatorRoot::Free(root->Alloc(16));
  ThreadCache* cache = ThreadCache::Current();
  EXPECT_NE(cache, nullptr);
  cache->PurgeAll();
  return cache;
}

uint64_t AllocatedBytes(AllocatorRoot* root) {
  SpinBlockLockScope hold(root->lock());
  return root->allocated_bytes();
}

// A freed small slot comes back from the cache, poisoned while it waits,
// even while another thread holds the root's lock.
TEST(ThreadCacheTest, ServesAFreedSlotWithoutTheRootLock) {
  AllocatorRoot* root = CacheRoot();
  ThreadCache* cache = EmptyCache();
  void* slot = root->Alloc(32);
  AllocatorRoot::Free(slot);
  const size_t index = BucketIndexForSize(32);
  EXPECT_EQ(cache->bucket(index).chain_head, Address(slot));
  uint32_t words[4];
  std::memcpy(words, static_cast<char*>(slot) + 16, sizeof(words));
  for (uint32_t word : words) EXPECT_EQ(word, ThreadCache::kPoison);

  HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    SpinBlockLockScope hold(root->lock());
    ::SetEvent(held);
    ::WaitForSingleObject(done, INFINITE);
  });
  ::WaitForSingleObject(held, INFINITE);
  // With the lock held elsewhere, only a lock-free path returns here.
  void* again = root->Alloc(32);
  AllocatorRoot::Free(again);
  void* third = root->Alloc(32);
  ::SetEvent(done);
  holder.join();
  EXPECT_EQ(again, slot);
  EXPECT_EQ(third, slot);
  AllocatorRoot::Free(third);
  ::CloseHandle(held);
  ::CloseHandle(done);
}

TEST(ThreadCacheTest, LimitsFollowTheSlotSize) {
  CacheRoot();
  struct Case {
    size_t index;
    uint8_t limit;
  };
  const Case kCases[] = {{0, 128}, {7, 128}, {8, 64}, {15, 64}, {16, 32}, {23, 32}, {24, 16},
                         {71, 16}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "bucket " << c.index);
    EXPECT_EQ(ThreadCache::Limit(c.index), c.limit);
  }
}

// The 129th slot in the 16-byte bucket trims it to 64, returning the rest
// to the root.
TEST(ThreadCacheTest, AnOverfullBucketIsTrimmedToHalfItsLimit) {
  AllocatorRoot* root = CacheRoot();
  ThreadCache* cache = EmptyCache();
  std::vector<void*> slots;
  for (int i = 0; i < 129; ++i) slots.push_back(root->Alloc(16));
  cache->PurgeAll();
  const uint64_t allocated = AllocatedBytes(root);
  for (int i = 0; i < 128; ++i) AllocatorRoot::Free(slots[i]);
  EXPECT_EQ(cache->bucket(0).count, 128);
  EXPECT_EQ(cache->cached_bytes(), 128u * 16);
  EXPECT_EQ(AllocatedBytes(root), allocated);
  AllocatorRoot::Free(slots[128]);
  EXPECT_EQ(cache->bucket(0).count, 64);
  EXPECT_EQ(cache->cached_bytes(), 64u * 16);
  EXPECT_EQ(AllocatedBytes(root), allocated - 65 * 16);
  // The kept ones are the newest, newest first.
  EXPECT_EQ(cache->bucket(0).chain_head, Address(slots[128]));
  EXPECT_EQ(CheckFreeChain(cache->bucket(0).chain_head, 16), 64u);
  cache->PurgeAll();
  EXPECT_EQ(AllocatedBytes(root), allocated - 129 * 16);
}

// An empty bucket is refilled from the root in a batch of limit / 8, from
// spans the root already has.
TEST(ThreadCacheTest, AnEmptyBucketIsFilledInABatch) {
  AllocatorRoot* root = CacheRoot();
  ThreadCache* cache = EmptyCache();
  const size_t index = BucketIndexForSize(256);  // limit 64: batches of 8
  void* warm = root->Alloc(256);
  cache->PurgeAll();
  void* first = root->Alloc(256);
  void* second = root->Alloc(256);
  EXPECT_EQ(cache->bucket(index).count, 6);
  EXPECT_EQ(cache->cached_bytes(), 6u * 256);
  AllocatorRoot::Free(first);
  AllocatorRoot::Free(second);
  AllocatorRoot::Free(warm);
  cache->PurgeAll();
}

TEST(ThreadCacheTest, LargeRequestsBypassTheCache) {
  AllocatorRoot* root = CacheRoot();
  ThreadCache* cache = EmptyCache();
  ASSERT_GT(BucketIndexForSize(600), ThreadCache::kLargestCachedIndex);
  const uint64_t misses = cache->statistics().alloc_misses_too_large;
  void* slot = root->Alloc(600);
  const uint64_t allocated = AllocatedBytes(root);
  AllocatorRoot::Free(slot);
  EXPECT_EQ(cache->cached_bytes(), 0u);
  EXPECT_EQ(AllocatedBytes(root), allocated - root->bucket(BucketIndexForSize(600)).slot_size);
  EXPECT_EQ(cache->statistics().alloc_misses_too_large, misses + 1);
}

// A cache's branch of the root's lightweight quarantine takes no lock.
TEST(ThreadCacheTest, CachesOfAQuarantiningRootHaveTheirOwnBranch) {
  ThreadCache* cache = EmptyCache();
  QuarantineBranch* branch = cache->quarantine_branch();
  ASSERT_NE(branch, nullptr);
  EXPECT_FALSE(branch->lock_required());
  EXPECT_EQ(branch->capacity(), kQuarantineCapacity);
  EXPECT_EQ(branch->size(), 0u);
}

// At thread exit the cache is destroyed and its slots go back; the thread
// keeps the tombstone, so frees made later go to the root and make no new
// cache.
TEST(ThreadCacheTest, ExitLeavesTheTombstone) {
  AllocatorRoot* root = CacheRoot();
  const size_t live_before = ThreadCache::LiveCacheCountForTesting();
  const uint64_t allocated_before = AllocatedBytes(root);
  uintptr_t after_teardown = 0;
  size_t live_with_cache = 0;
  size_t live_after_teardown = 0;
  std::thread thread([&] {
    AllocatorRoot::Free(root->Alloc(48));
    live_with_cache = ThreadCache::LiveCacheCountForTesting();
    void* late = root->Alloc(48);
    // What the thread-exit callback does, run here so that the thread can
    // still free afterwards.
    ThreadCache::OnThreadExit(reinterpret_cast<void*>(ThreadCache::CurrentSlotValue()));
    AllocatorRoot::Free(late);
    AllocatorRoot::Free(root->Alloc(48));
    after_teardown = ThreadCache::CurrentSlotValue();
    live_after_teardown = ThreadCache::LiveCacheCountForTesting();
  });
  thread.join();
  EXPECT_EQ(live_with_cache, live_before + 1);
  EXPECT_EQ(after_teardown, ThreadCache::kTombstone);
  EXPECT_EQ(live_after_teardown, live_before);
  EXPECT_EQ(AllocatedBytes(root), allocated_before);

  // The same through the image's TLS callback at a real thread exit.
  std::thread exiting([&] { AllocatorRoot::Free(root->Alloc(48)); });
  exiting.join();
  EXPECT_EQ(ThreadCache::LiveCacheCountForTesting(), live_before);
  EXPECT_EQ(AllocatedBytes(root), allocated_before);
}

// A root without the option makes no cache.
TEST(ThreadCacheTest, RootsWithoutTheOptionMakeNoCache) {
  AllocatorRootOptions options;
  options.quarantine_mode_request = 1;
  AllocatorRoot* root = NewRoot(options);
  size_t live = 0;
  uintptr_t value = 0;
  const size_t live_before = ThreadCache::LiveCacheCountForTesting();
  std::thread thread([&] {
    AllocatorRoot::Free(root->Alloc(32));
    value = ThreadCache::CurrentSlotValue();
    live = ThreadCache::LiveCacheCountForTesting();
  });
  thread.join();
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(live, live_before);
}

TEST(ThreadCacheDeathTest, ASecondThreadCacheRootStops) {
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        CacheRoot();
        AllocatorRootOptions options;
        options.thread_cache = 1;
        NewRoot(options);
      },
      "stopped with eax");
}

TEST(ThreadCacheDeathTest, AMisalignedSlotStops) {
  AllocatorRoot* root = CacheRoot();
  EmptyCache();
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        char* slot = static_cast<char*>(root->Alloc(64));
        ThreadCache::Current()->Free(Address(slot + 8), BucketIndexForSize(64));
      },
      "stopped with eax");
}

}  // namespace
}  // namespace base::allocator
