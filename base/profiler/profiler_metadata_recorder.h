// ProfilerMetadataRecorder: a small process-wide table of named integer
// values, each optionally tied to a key and a thread, that a sampling
// profiler attaches to the samples it takes.
//
// 50 slots are used from the front. Set replaces the value of a matching
// item or fills the next free slot; Remove only marks its item inactive, so
// the slot stays in use until a compaction, which a later Set runs when
// inactive slots are at least as many as the free ones and the read lock is
// free. With all 50 slots in use a new item is dropped silently.
//
// Writers (Set and Remove) take the write lock. A reader (the profiler)
// holds the read lock while it reads the slots, which keeps compaction from
// moving them; compaction only tries the read lock, so a writer never
// waits for a reader. `used` is published with release order after a
// slot's fields are complete, and read with acquire order.
#ifndef BASE_PROFILER_PROFILER_METADATA_RECORDER_H_
#define BASE_PROFILER_PROFILER_METADATA_RECORDER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

class ProfilerMetadataRecorder {
 public:
  static constexpr size_t kMaxItems = 50;

  // One slot. `active` is written atomically; the other fields are written
  // under the write lock before the slot is published or made active.
  struct Item {
    std::atomic<uint8_t> active{0};
    uint64_t name_hash = 0;
    std::optional<int64_t> key;
    std::optional<uint32_t> thread_id;
    int64_t value = 0;
  };

  ProfilerMetadataRecorder();
  ProfilerMetadataRecorder(const ProfilerMetadataRecorder&) = delete;
  ProfilerMetadataRecorder& operator=(const ProfilerMetadataRecorder&) = delete;
  virtual ~ProfilerMetadataRecorder();

  // The process's recorder; made on first use, never destroyed.
  static ProfilerMetadataRecorder& Get();

  void Set(uint64_t name_hash, std::optional<int64_t> key,
           std::optional<uint32_t> thread_id, int64_t value);
  void Remove(uint64_t name_hash, std::optional<int64_t> key,
              std::optional<uint32_t> thread_id);

  // For readers: hold it while reading the items.
  Lock& read_lock() LOCK_RETURNED(read_lock_) { return read_lock_; }
  const Item& item(size_t index) const { return items_[index]; }
  size_t used() const { return used_.load(std::memory_order_acquire); }
  size_t inactive_count() const;

 private:
  // The index of the first used item matching, or kMaxItems.
  size_t FindMatch(uint64_t name_hash, const std::optional<int64_t>& key,
                   const std::optional<uint32_t>& thread_id) const
      EXCLUSIVE_LOCKS_REQUIRED(write_lock_);
  // Moves active items from the back into inactive slots at the front.
  void Compact() EXCLUSIVE_LOCKS_REQUIRED(write_lock_, read_lock_);

  Item items_[kMaxItems];
  std::atomic<size_t> used_{0};
  size_t inactive_ GUARDED_BY(write_lock_) = 0;
  mutable Lock write_lock_;
  Lock read_lock_;
};

}  // namespace base

#endif  // BASE_PROFILER_PROFILER_METADATA_RECORDER_H_
