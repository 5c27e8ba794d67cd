/*
 * Keeps free slots of the smaller buckets in per-thread chains, so that a hit needs no root lock.
 * AllocFromThreadCache and FreeToThreadCache find the calling thread's cache through a TLS slot
 * and create it on first use. Alloc pops a slot and refills an empty bucket from the root; Free
 * pushes one and hands part of the chain back once the bucket exceeds its limit. Init must have
 * made the key and the limits before caches are created. At thread exit the cache returns its
 * slots to the root and a tombstone stops a new one from being made.
 */
#include "base/allocator/thread_cache.h"

#include <atomic>
#include <cstring>
#include <new>

#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_root_extensions.h"
#include "base/allocator/allocator_tls_callback.h"
#include "base/allocator/debug_record.h"
#include "base/allocator/oom.h"
#include "base/allocator/slot_span.h"

namespace base::allocator {

// The list of live caches and the lock that also guards the one-time making
// of the TLS key.
class ThreadCacheRegistry {
 public:
  constexpr ThreadCacheRegistry() = default;

  void Link(ThreadCache* cache) {
    SpinBlockLockScope hold(lock_);
    cache->previous_ = nullptr;
    cache->next_ = head_;
    if (head_) head_->previous_ = cache;
    head_ = cache;
  }
  void Unlink(ThreadCache* cache) {
    SpinBlockLockScope hold(lock_);
    if (cache->previous_) {
      // A cache that has no predecessor and is not the head is not in the list, so the head stays
      // as it is. With the links cleared below, a repeated Unlink changes nothing.
      cache->previous_->next_ = cache->next_;
    } else if (head_ == cache) {
      head_ = cache->next_;
    }
    if (cache->next_) cache->next_->previous_ = cache->previous_;
    cache->next_ = nullptr;
    cache->previous_ = nullptr;
  }
  size_t Count() {
    SpinBlockLockScope hold(lock_);
    size_t count = 0;
    for (ThreadCache* cache = head_; cache; cache = cache->next_) ++count;
    return count;
  }

  SpinBlockLock& lock() { return lock_; }

 private:
  SpinBlockLock lock_;
  ThreadCache* head_ = nullptr;
};

namespace {

constexpr uint64_t kMarkerFirst = 0x7468726561646361;   // a fixed pair; only the first
constexpr uint64_t kMarkerLast = 0x6368657265676973;  // word is ever compared

// Constant-initialized, like the other globals here, so it is ready before any dynamic initializer
// runs.
constinit ThreadCacheRegistry g_registry;

// Kept where a crash dump finds it; Create compares its first word.
struct MarkerRecord {
  uint64_t first;
  const void* registry;
  uint64_t zero;
  uint64_t last;
};
__attribute__((used)) constinit volatile MarkerRecord g_marker = {kMarkerFirst, &g_registry, 0,
                                                                   static_cast<uint64_t>(kMarkerLast)};

// Zero, also the value before Init, means that frees to the bucket are not cached.
constinit uint8_t g_limits[ThreadCache::kBucketCount] = {};
constinit std::atomic<AllocatorRoot*> g_cache_root{nullptr};
// Non-zero while some thread builds its cache for the thread-cache root.
constinit std::atomic<int32_t> g_creations{0};
constinit DWORD g_key = TLS_OUT_OF_INDEXES;
constinit std::atomic<bool> g_key_made{false};

void SetSlotValue(uintptr_t value) { ::TlsSetValue(g_key, reinterpret_cast<void*>(value)); }

// Larger slots get fewer places. The first three tiers top out at the same 16384 bytes per bucket:
// 128 × 128, 64 × 256 and 32 × 512. The largest limit still leaves room in the 8-bit count for the
// one slot Free pushes beyond it.
uint8_t LimitForSlotSize(uint32_t slot_size) {
  if (slot_size <= 128) return 128;
  if (slot_size <= 256) return 64;
  if (slot_size <= 512) return 32;
  return 16;
}

// Overwrites `slot` from its start up to the next 64-byte boundary, never
// past the slot, with 0xBADBAD00 words.
void Poison(uintptr_t slot, uint32_t slot_size) {
  if (slot & 15) __builtin_trap();
  // A slot at 0x1010 of 256 bytes is filled up to 0x1040, 48 bytes; one that starts on a boundary
  // gets 64. A 32-byte slot at 0x1000 is cut off at 0x1020.
  uintptr_t end = (slot + 64) & ~uintptr_t{63};
  if (end > slot + slot_size) end = slot + slot_size;
  for (uintptr_t word = slot; word < end; word += 4) {
    *reinterpret_cast<volatile uint32_t*>(word) = ThreadCache::kPoison;
  }
}

}  // namespace

// Follows every link to the end of the chain, holding the slot size on the stack so that a crash
// dump taken during the walk shows it. An empty chain gives 0.
size_t CheckFreeChain(uintptr_t head, uint32_t slot_size) {
  size_t count = 0;
  for (uintptr_t slot = head; slot; slot = ReadFreeSlotLink(slot, slot_size, false)) {
    const DebugRecord size_record("slotsize", slot_size);
    KeepForCrashDump(size_record);
    ++count;
  }
  return count;
}

void ThreadCache::EnsureThreadKey() {
  if (g_key_made.load(std::memory_order_acquire)) return;
  SpinBlockLockScope hold(g_registry.lock());
  // Another thread may have made the key while this one waited. The lock already orders this read,
  // so relaxed is enough.
  if (g_key_made.load(std::memory_order_relaxed)) return;
  DWORD key = TLS_OUT_OF_INDEXES;
  if (!CreateAllocatorTlsKey(&key, &ThreadCache::OnThreadExit)) __builtin_trap();
  g_key = key;
  // Released after g_key is written, so whoever sees true with an acquire load also sees the key.
  g_key_made.store(true, std::memory_order_release);
}

void ThreadCache::Init(AllocatorRoot* root) {
  // The bucket indexes used here are fixed numbers; stop at once if the root's size table does not
  // agree with them.
  if (root->bucket(71).slot_size != 32768 || root->bucket(kLargestCachedIndex).slot_size != 512) {
    __builtin_trap();
  }
  EnsureThreadKey();
  AllocatorRoot* expected = nullptr;
  // Only one root can ever own the thread caches; a second Init, even with the same root, traps.
  if (!g_cache_root.compare_exchange_strong(expected, root, std::memory_order_acq_rel)) {
    __builtin_trap();
  }
  SetAllocatorDetachCallback(&ThreadCache::DisableOnDetach);
  for (size_t i = 0; i < kBucketCount; ++i) {
    const SizeBucket& bucket = root->bucket(i);
    g_limits[i] = bucket.active_head ? LimitForSlotSize(bucket.slot_size) : 0;
  }
}

uintptr_t ThreadCache::CurrentSlotValue() {
  if (!g_key_made.load(std::memory_order_acquire)) return 0;
  return reinterpret_cast<uintptr_t>(::TlsGetValue(g_key));
}

AllocatorRoot* ThreadCache::CacheRoot() { return g_cache_root.load(std::memory_order_acquire); }

uint8_t ThreadCache::Limit(size_t index) { return g_limits[index]; }

ThreadCache* ThreadCache::GetOrCreate(AllocatorRoot* root) {
  // The TLS slot needs no runtime thread-local block to be set up first.
  const uintptr_t value = CurrentSlotValue();
  // The slot holds one of three things: 0 for no cache yet, kTombstone for a thread whose cache is
  // gone for good, or a larger value that is the cache's address.
  if (value == kTombstone) return nullptr;
  if (value > kTombstone) return reinterpret_cast<ThreadCache*>(value);
  // Callers do without a cache while any is being built. This also ends recursion: an allocation
  // made during the build that comes back here gets null. It is a counter because two threads can
  // both pass this check before either one adds to it.
  if (g_creations.load(std::memory_order_acquire) != 0) return nullptr;
  if (g_creations.fetch_add(1, std::memory_order_acq_rel) == 2147483647) __builtin_trap();
  ThreadCache* const cache = Create(root);
  g_creations.fetch_sub(1, std::memory_order_acq_rel);
  return cache;
}

ThreadCache* ThreadCache::Create(AllocatorRoot* root) {
  if (!root || g_marker.first != kMarkerFirst) __builtin_trap();
  void* storage = InternalAlloc(sizeof(ThreadCache));
  ThreadCache* const cache = new (storage) ThreadCache(root);
  // Stored only after the constructor has finished, so the slot never leads to a half-built cache.
  SetSlotValue(reinterpret_cast<uintptr_t>(cache));
  return cache;
}

ThreadCache::ThreadCache(AllocatorRoot* root) : root_(root), thread_id_(::GetCurrentThreadId()) {
  g_registry.Link(this);
  statistics_ = {};
  for (size_t i = 0; i < kBucketCount; ++i) {
    const SizeBucket& root_bucket = root->bucket(i);
    Bucket& bucket = buckets_[i];
    bucket.chain_head = 0;
    bucket.count = 0;
    // Needs the bucket active both at Init, which set g_limits, and now; otherwise frees to it
    // bypass the cache.
    bucket.limit = root_bucket.active_head ? g_limits[i] : 0;
    bucket.slot_size = static_cast<uint16_t>(root_bucket.slot_size);
  }
  if (root->lightweight_quarantine_branch()) {
    QuarantineBranch temporary(&root->lightweight_quarantine_root(),
                               {false, root->lightweight_quarantine_capacity()});
    quarantine_branch_.MoveFrom(temporary);
    quarantine_present_ = 1;
  }
}

ThreadCache::~ThreadCache() {
  g_registry.Unlink(this);
  // Runs after the unlink, so a cache being emptied is no longer in the registry.
  PurgeAll();
  // The quarantine branch, a member, is destroyed next and frees what it
  // holds.
}

// Poison comes first because it overwrites the start of the slot, where the link is then written.
// cached_bytes_ is left to the callers, as FillBucket adds its whole batch at once.
void ThreadCache::Push(Bucket& bucket, uintptr_t slot) {
  Poison(slot, bucket.slot_size);
  FreeSlotEntry::Write(slot, bucket.chain_head);
  bucket.chain_head = slot;
  ++bucket.count;
}

void* ThreadCache::Alloc(size_t index) {
  ++statistics_.alloc_requests;
  if (index > kLargestCachedIndex) {
    ++statistics_.alloc_misses_too_large;
    return nullptr;
  }
  Bucket& bucket = buckets_[index];
  if (!bucket.chain_head) {
    ++statistics_.alloc_misses_empty;
    FillBucket(index);
    // The refill may bring nothing; null then tells the caller that the cache could not serve the
    // request.
    if (!bucket.chain_head) return nullptr;
  } else {
    ++statistics_.alloc_hits;
  }
  // Last in, first out: the slot freed most recently is handed out first.
  const uintptr_t slot = bucket.chain_head;
  bucket.chain_head = ReadFreeSlotLink(slot, bucket.slot_size, false);
  --bucket.count;
  cached_bytes_ -= bucket.slot_size;
  return reinterpret_cast<void*>(slot);
}

bool ThreadCache::Free(uintptr_t slot, size_t index) {
  ++statistics_.free_requests;
  if (index > kLargestCachedIndex || buckets_[index].limit == 0) {
    ++statistics_.free_misses_not_cached;
    return false;
  }
  ++statistics_.free_hits;
  Bucket& bucket = buckets_[index];
  Push(bucket, slot);
  cached_bytes_ += bucket.slot_size;
  statistics_.cached_bytes_in += bucket.slot_size;
  // Dropping to half the limit, not just to the limit, keeps the next free from going to the root
  // again. With limit 128, the 129th slot leaves 64 cached and returns 65.
  if (bucket.count > bucket.limit) ClearBucket(bucket, bucket.limit / 2);
  // A requested purge is carried out here, by the thread that owns the cache, as the chains have
  // no lock of their own.
  if (purge_requested_) PurgeAll();
  return true;
}

void ThreadCache::PurgeAll() {
  // Cleared before the work, so a request made during the purge remains for a later Free.
  purge_requested_ = 0;
  for (Bucket& bucket : buckets_) {
    if (bucket.count == 0) continue;
    // The whole chain is walked before the root's lock is taken and before any slot joins a span's
    // list.
    CheckFreeChain(bucket.chain_head, bucket.slot_size);
    ReturnChain(root_, bucket.chain_head, bucket.slot_size);
    cached_bytes_ -= uint32_t{bucket.slot_size} * bucket.count;
    bucket.chain_head = 0;
    bucket.count = 0;
  }
}

void ThreadCache::FillBucket(size_t index) {
  Bucket& bucket = buckets_[index];
  // An eighth of the limit per refill: 16 slots for limit 128, 2 for limit 16, and a single one
  // below that.
  const size_t wanted = bucket.limit > 15 ? bucket.limit / 8 : 1;
  SizeBucket* const root_bucket = &root_->buckets_[index];
  size_t filled = 0;
  {
    // Held once for the whole batch, which spreads the cost of the lock over several later
    // allocations.
    SpinBlockLockScope hold(root_->lock_);
    for (; filled < wanted; ++filled) {
      // Read again each round, since the slow path below can change the active span.
      SlotSpanRecord* span = root_bucket->active_head;
      uintptr_t slot = reinterpret_cast<uintptr_t>(span->free_list_head);
      if (slot) {
        span->free_list_head =
            reinterpret_cast<void*>(ReadFreeSlotLink(slot, root_bucket->slot_size, true));
        span->set_allocated_count(span->allocated_count() + 1);
      } else {
        bool zeroed = false;
        slot = reinterpret_cast<uintptr_t>(root_bucket->TakeSlotSlow(
            root_, kAllocReturnNull | kAllocNoNewMemory, root_bucket->slot_size, kSpanPageSize,
            &span, &zeroed));
        // The slots gathered so far stay in the bucket, and `filled` counts only those.
        if (!slot) break;
      }
      // To the root a cached slot is an allocated one; its bytes and its span's count go down
      // again only in ReturnChain.
      root_->AddAllocated(root_bucket->slot_size);
      Push(bucket, slot);
    }
  }
  cached_bytes_ += static_cast<uint32_t>(filled * bucket.slot_size);
}

void ThreadCache::ClearBucket(Bucket& bucket, size_t keep) {
  if (keep >= bucket.count) return;
  CheckFreeChain(bucket.chain_head, bucket.slot_size);
  uintptr_t returned = 0;
  if (keep == 0) {
    returned = bucket.chain_head;
    bucket.chain_head = 0;
  } else {
    uintptr_t last_kept = bucket.chain_head;
    // Takes keep - 1 steps from the head to the last slot that stays. With 129 slots and keep 64,
    // the newest 64 stay and the older 65 go back.
    for (size_t i = 1; i < keep; ++i) last_kept = ReadFreeSlotLink(last_kept, bucket.slot_size, false);
    returned = ReadFreeSlotLink(last_kept, bucket.slot_size, false);
    // Ends the kept chain here; otherwise it would still run on into slots that now belong to the
    // root.
    FreeSlotEntry::Write(last_kept, 0);
  }
  const size_t count = bucket.count - keep;
  ReturnChain(root_, returned, bucket.slot_size);
  bucket.count = static_cast<uint8_t>(keep);
  cached_bytes_ -= static_cast<uint32_t>(count * bucket.slot_size);
}

void ThreadCache::ReturnChain(AllocatorRoot* root, uintptr_t chain, uint32_t slot_size) {
  SpinBlockLockScope hold(root->lock_);
  for (uintptr_t slot = chain; slot;) {
    // Read before the slot's link is overwritten with the span's list head below; afterwards the
    // rest of the chain would be lost.
    const uintptr_t next = ReadFreeSlotLink(slot, slot_size, false);
    SlotSpanRecord* const span = SpanOfAddress(slot);
    root->allocated_bytes_ -= slot_size;
    // A slot that already heads the span's free list is being freed twice; linking it would make
    // it point to itself.
    if (span->free_list_head == reinterpret_cast<void*>(slot)) __builtin_trap();
    const uint32_t allocated = span->allocated_count();
    // A span with no allocated slots cannot take one back, and the count would wrap below zero.
    if (allocated == 0) __builtin_trap();
    FreeSlotEntry::Write(slot, reinterpret_cast<uintptr_t>(span->free_list_head));
    span->free_list_head = reinterpret_cast<void*>(slot);
    span->set_free_list_in_order(false);
    span->set_allocated_count(allocated - 1);
    // The span's standing changes in two cases: it was marked full and has a free slot again, or
    // its last allocated slot has just come back.
    if (span->marked_full() || allocated == 1) span->OnStateChange();
    slot = next;
  }
}

void ThreadCache::OnThreadExit(void* value) {
  const uintptr_t slot_value = reinterpret_cast<uintptr_t>(value);
  // Nothing to destroy if the thread never had a cache or this has already run for it.
  if (slot_value == 0 || slot_value == kTombstone) return;
  ThreadCache* const cache = reinterpret_cast<ThreadCache*>(slot_value);
  // The tombstone goes in before the cache is destroyed: the slots its
  // quarantine branch frees on the way must go to the root, not into a new
  // cache for this thread.
  SetSlotValue(kTombstone);
  cache->~ThreadCache();
  // The storage came from InternalAlloc with placement new, so destruction and release are two
  // separate steps.
  InternalFree(cache);
}

void ThreadCache::DisableOnDetach() {
  // Only the root's field is cleared; existing caches and their slots are left alone. Without a
  // cache root there is nothing to do.
  if (AllocatorRoot* root = CacheRoot()) root->thread_cache_ = 0;
}

size_t ThreadCache::LiveCacheCountForTesting() { return g_registry.Count(); }

// The root's hooks.

void EnsureThreadCacheKey() { ThreadCache::EnsureThreadKey(); }

void InitThreadCache(AllocatorRoot* root) { ThreadCache::Init(root); }

void* AllocFromThreadCache(AllocatorRoot* root, size_t bucket_index) {
  if (bucket_index > ThreadCache::kLargestCachedIndex) {
    // Counts the miss only if the thread already has a cache; an oversized request is no reason to
    // build one.
    if (ThreadCache* cache = ThreadCache::Current()) {
      ++cache->mutable_statistics().alloc_requests;
      ++cache->mutable_statistics().alloc_misses_too_large;
    }
    return nullptr;
  }
  ThreadCache* const cache = ThreadCache::GetOrCreate(root);
  return cache ? cache->Alloc(bucket_index) : nullptr;
}

bool FreeToThreadCache(AllocatorRoot* root, uintptr_t slot, SlotSpanRecord* span) {
  const SizeBucket* const first = &root->bucket(0);
  // The bucket pointer is compared with the root's own array, which rejects both larger size
  // classes and buckets outside the array. Past this check, the pointer difference below is a
  // valid index.
  if (span->bucket < first || span->bucket > &root->bucket(ThreadCache::kLargestCachedIndex)) {
    if (ThreadCache* cache = ThreadCache::Current()) {
      ++cache->mutable_statistics().free_misses_not_cached;
    }
    return false;
  }
  ThreadCache* const cache = ThreadCache::GetOrCreate(root);
  // False leaves the slot untouched, and the caller still has to free it.
  if (!cache) return false;
  return cache->Free(slot, static_cast<size_t>(span->bucket - first));
}

void RecordThreadCacheReallocation() {
  if (ThreadCache* cache = ThreadCache::Current()) ++cache->mutable_statistics().reallocations;
}

}  // namespace base::allocator
