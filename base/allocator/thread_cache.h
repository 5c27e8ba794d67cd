// ThreadCache: a per-thread store of freed small slots for the one root of
// the process that asks for thread caching, so that a thread which frees
// and reallocates slots of the same sizes skips the root's lock.
//
// Buckets 0 to 23 (slots up to 512 bytes) are cached; larger requests go
// to the root. Each cache bucket holds a chain of slots in the free-list
// encoding of the spans (FreeSlotEntry) up to a limit that falls with the
// slot size (128, 64, 32 or 16 slots). An empty bucket is refilled from the
// root in a batch of limit / 8; an overfull one is trimmed to half its
// limit. A slot entering the cache has its first bytes, up to the next
// 64-byte boundary, overwritten with 0xBADBAD00 words.
//
// A thread's cache lives in the allocator's own Windows TLS slot (never a
// compiler thread_local, which allocates on first use); the slot holds 0
// before the thread's first cached allocation or free, the cache's address
// while it lives, and the tombstone 1 once the cache has been destroyed at
// thread exit, after which the thread's frees go to the root.
//
// A cache is used only by its own thread, with no lock and no atomic
// operation; the root's lock is taken only to move slots in and out.
#ifndef BASE_ALLOCATOR_THREAD_CACHE_H_
#define BASE_ALLOCATOR_THREAD_CACHE_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "base/allocator/lightweight_quarantine.h"
#include "base/allocator/spin_block_lock.h"

namespace base::allocator {

class AllocatorRoot;
struct SizeBucket;

// Walks a chain in the free-list encoding from `head`, checking every link
// (the encoding's shadow, and that the next slot lies in the span area of a
// super page); a bad link stops the process with "first", "second" and
// "slotsize" kept for a crash dump. Returns the number of entries.
size_t CheckFreeChain(uintptr_t head, uint32_t slot_size);

class ThreadCache {
 public:
  static constexpr size_t kBucketCount = 72;
  static constexpr uint16_t kLargestCachedIndex = 23;
  static constexpr uintptr_t kTombstone = 1;
  static constexpr uint32_t kPoison = 0xBADBAD00;

  struct Bucket {
    uintptr_t chain_head;
    uint8_t count;
    uint8_t limit;
    uint16_t slot_size;
  };

  struct Statistics {
    uint64_t alloc_requests;
    uint64_t alloc_hits;
    uint64_t alloc_misses_empty;
    uint64_t alloc_misses_too_large;
    uint64_t free_requests;
    uint64_t free_hits;
    uint64_t free_misses_not_cached;
    uint64_t reallocations;
    uint64_t cached_bytes_in;
  };

  // Every root's set-up: makes the allocator's TLS key (destructor
  // OnThreadExit) on the first call, under the registry's lock. Failure
  // stops the process.
  static void EnsureThreadKey();
  // The set-up of the root that asks for thread caching: checks the
  // root's bucket sizes, claims the one thread-cache role of the process
  // (a second root stops the process), registers DisableOnDetach and fills
  // the limit table.
  static void Init(AllocatorRoot* root);
  // The calling thread's cache, or null when it has none yet or has the
  // tombstone. No allocation.
  static ThreadCache* Current() {
    const uintptr_t value = CurrentSlotValue();
    return value > kTombstone ? reinterpret_cast<ThreadCache*>(value) : nullptr;
  }
  static uintptr_t CurrentSlotValue();
  // The calling thread's cache for `root`, made on first use; null after
  // the thread's cache was destroyed, or while another thread builds its
  // cache (the request then goes to the root).
  static ThreadCache* GetOrCreate(AllocatorRoot* root);
  static ThreadCache* Create(AllocatorRoot* root);
  // The TLS key's destructor: destroys the cache (0 and 1 are ignored) and
  // leaves the tombstone.
  static void OnThreadExit(void* value);
  // The process-detach callback: the thread-cache root's option goes off,
  // so the process's teardown goes to the root directly.
  static void DisableOnDetach();
  // The root that holds the thread-cache role, or null.
  static AllocatorRoot* CacheRoot();
  // The limit of bucket `index` set by Init.
  static uint8_t Limit(size_t index);

  explicit ThreadCache(AllocatorRoot* root);
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // A slot of bucket `index` (at most kLargestCachedIndex), refilling an
  // empty bucket from the root first; null when the root had none ready.
  void* Alloc(size_t index);
  // Caches `slot` of bucket `index`; false when the bucket is not cached.
  bool Free(uintptr_t slot, size_t index);
  // Returns every cached slot to the root.
  void PurgeAll();
  void RequestPurge() { purge_requested_ = 1; }

  // The root side of the exchange, under the root's lock.
  void FillBucket(size_t index);
  void ClearBucket(Bucket& bucket, size_t keep);
  static void ReturnChain(AllocatorRoot* root, uintptr_t chain, uint32_t slot_size);

  uint32_t cached_bytes() const { return cached_bytes_; }
  const Bucket& bucket(size_t index) const { return buckets_[index]; }
  const Statistics& statistics() const { return statistics_; }
  Statistics& mutable_statistics() { return statistics_; }
  AllocatorRoot* root() const { return root_; }
  DWORD thread_id() const { return thread_id_; }
  QuarantineBranch* quarantine_branch() {
    return quarantine_present_ ? &quarantine_branch_ : nullptr;
  }
  ThreadCache* next_in_registry() const { return next_; }

  // The registry's live caches, newest first, under its lock.
  static size_t LiveCacheCountForTesting();

 private:
  friend class ThreadCacheRegistry;

  // Poisons and pushes `slot` on `bucket`'s chain.
  static void Push(Bucket& bucket, uintptr_t slot);

  uint32_t cached_bytes_ = 0;
  uint8_t purge_requested_ = 0;
  Statistics statistics_ = {};
  Bucket buckets_[kBucketCount] = {};
  AllocatorRoot* root_ = nullptr;
  DWORD thread_id_ = 0;
  ThreadCache* next_ = nullptr;
  ThreadCache* previous_ = nullptr;
  QuarantineBranch quarantine_branch_;
  uint8_t quarantine_present_ = 0;
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_THREAD_CACHE_H_
