/*
 * Keeps the metadata items in a fixed array that grows only at the end. Set reuses a matching
 * slot, active or not, and otherwise appends, compacting first when that is worthwhile and no
 * reader is in the way. Remove only clears a flag. Both run under the write lock, and compaction
 * needs the read lock as well because it moves items.
 */
#include "base/profiler/profiler_metadata_recorder.h"

namespace base {

ProfilerMetadataRecorder::ProfilerMetadataRecorder() = default;
ProfilerMetadataRecorder::~ProfilerMetadataRecorder() = default;

ProfilerMetadataRecorder& ProfilerMetadataRecorder::Get() {
  static ProfilerMetadataRecorder* const recorder = new ProfilerMetadataRecorder();
  return *recorder;
}

size_t ProfilerMetadataRecorder::inactive_count() const {
  AutoLock hold(write_lock_);
  return inactive_;
}

size_t ProfilerMetadataRecorder::FindMatch(
    uint64_t name_hash, const std::optional<int64_t>& key,
    const std::optional<uint32_t>& thread_id) const {
  const size_t used = used_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) {
    const Item& item = items_[i];
    // Inactive slots match too, which lets Set revive a removed item in its old slot. An absent
    // key or thread matches only an absent one, not 0.
    if (item.name_hash == name_hash && item.key == key && item.thread_id == thread_id) {
      return i;
    }
  }
  return kMaxItems;
}

void ProfilerMetadataRecorder::Set(uint64_t name_hash, std::optional<int64_t> key,
                                   std::optional<uint32_t> thread_id, int64_t value) {
  AutoLock hold(write_lock_);
  const size_t match = FindMatch(name_hash, key, thread_id);
  if (match != kMaxItems) {
    Item& item = items_[match];
    item.value = value;
    // The value is written first, so a reader that sees the release store through an acquire load
    // also sees the value. Only a revived item lowers the inactive count.
    if (item.active.exchange(1, std::memory_order_release) == 0) --inactive_;
    return;
  }

  size_t used = used_.load(std::memory_order_relaxed);
  // Try comes last so that the lock is taken only when Compact will run and release it. With 50
  // slots used and 1 inactive, 1 >= 0 compacts; with 2 used and 1 inactive, 1 >= 48 does not.
  if (inactive_ != 0 && inactive_ >= kMaxItems - used && read_lock_.Try()) {
    Compact();
    read_lock_.Release();
    used = used_.load(std::memory_order_relaxed);
  }

  if (used >= kMaxItems) return;
  Item& item = items_[used];
  item.name_hash = name_hash;
  item.key = key;
  item.thread_id = thread_id;
  item.value = value;
  item.active.store(1, std::memory_order_release);
  used_.fetch_add(1, std::memory_order_release);
}

void ProfilerMetadataRecorder::Compact() {
  size_t used = used_.load(std::memory_order_relaxed);
  // Returning here keeps used - 1 from wrapping around.
  if (used == 0) return;
  size_t front = 0;
  size_t back = used - 1;
  // Fills holes from the back, so the order of items changes. For A B C D E with A and C inactive,
  // E moves to slot 0 and D to slot 2, leaving E B D and a used count of 3.
  while (front < back) {
    Item& front_item = items_[front];
    if (front_item.active.load(std::memory_order_relaxed)) {
      ++front;
      continue;
    }
    Item& back_item = items_[back];
    if (back_item.active.load(std::memory_order_relaxed)) {
      front_item.name_hash = back_item.name_hash;
      front_item.key = back_item.key;
      front_item.thread_id = back_item.thread_id;
      front_item.value = back_item.value;
      front_item.active.store(1, std::memory_order_relaxed);
      back_item.active.store(0, std::memory_order_relaxed);
      ++front;
    }
    --back;
    --used;
  }
  used_.store(used, std::memory_order_release);
}

void ProfilerMetadataRecorder::Remove(uint64_t name_hash, std::optional<int64_t> key,
                                      std::optional<uint32_t> thread_id) {
  AutoLock hold(write_lock_);
  const size_t match = FindMatch(name_hash, key, thread_id);
  if (match == kMaxItems) return;
  // The old flag tells whether the item was active, so removing it twice counts once.
  if (items_[match].active.exchange(0, std::memory_order_relaxed) != 0) ++inactive_;
}

}  // namespace base
