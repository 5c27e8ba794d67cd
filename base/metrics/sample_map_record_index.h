// SampleMapRecordIndex and SampleMapRecordCursor: finding the sample-map
// records of each persistent sample set in a segment.
//
//   std::unique_ptr<SampleMapRecordCursor> cursor =
//       store->CreateSampleMapCursor(id);
//   for (uint32_t ref : cursor->NextRecords(std::nullopt)) ... map it ...
//
// All sample-map records of a segment share one iteration queue. One index
// per histogram store walks that queue once, with one iterator, and sorts
// what it reads into a list per sample-map id, so that each sample set of the
// process finds the records of its own id, including records read while
// another set was looking for its own. A cursor belongs to one sample set and
// remembers how many entries of its id's list it has handed out already.
//
// Reading stops at the end of the queue (records linked later are found by a
// later call) and at a record that cannot be read; the segment's own checks
// end iteration over a damaged queue.
//
// Threading: the index's lock serializes loading between all sample sets of
// the store. A cursor is used by its owner only (a sample set runs under its
// histogram's lock). The index must outlive its cursors.
#ifndef BASE_METRICS_SAMPLE_MAP_RECORD_INDEX_H_
#define BASE_METRICS_SAMPLE_MAP_RECORD_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

class SampleMapRecordIndex;

class SampleMapRecordCursor {
 public:
  // One record found for the cursor's id.
  struct Entry {
    uint32_t reference;
    int32_t value;
  };
  using List = std::vector<Entry>;

  SampleMapRecordCursor(const SampleMapRecordCursor&) = delete;
  SampleMapRecordCursor& operator=(const SampleMapRecordCursor&) = delete;
  ~SampleMapRecordCursor();

  // The references of the records of this cursor's id not handed out yet,
  // reading more of the segment when needed; with `until`, the list ends
  // after the first record of that value. Empty once nothing new is found.
  std::vector<uint32_t> NextRecords(std::optional<int32_t> until);

  // A new, linked sample-map record of this cursor's id for `value` with
  // count 0; 0 when it cannot be made.
  uint32_t CreateRecord(int32_t value);

  uint64_t id() const { return id_; }

 private:
  friend class SampleMapRecordIndex;

  SampleMapRecordCursor(SampleMapRecordIndex* index, uint64_t id, List* list);

  const GuardedPtr<SampleMapRecordIndex> index_;
  const uint64_t id_;
  // Entries of the list already handed out.
  uint64_t seen_ = 0;
  // The index's list for id_; read and grown under the index's lock.
  const GuardedPtr<List> list_;
};

class SampleMapRecordIndex {
 public:
  // Reads the sample-map records of `allocator`'s segment, which must
  // outlive the index.
  explicit SampleMapRecordIndex(PersistentMemoryAllocator* allocator);
  SampleMapRecordIndex(const SampleMapRecordIndex&) = delete;
  SampleMapRecordIndex& operator=(const SampleMapRecordIndex&) = delete;
  ~SampleMapRecordIndex();

  // A cursor at the start of id `id`'s list.
  std::unique_ptr<SampleMapRecordCursor> CreateCursor(uint64_t id);

  // Under the lock: reads records while none of the cursor's id turned up
  // and at least 10 per call (fewer at the end of the queue), filing each
  // under its id; then the references of the cursor's list from its seen
  // position on, ending after the first entry of value `until` when given.
  std::vector<uint32_t> LoadRecords(const SampleMapRecordCursor& cursor,
                                    std::optional<int32_t> until);

  PersistentMemoryAllocator* allocator() const { return allocator_.get(); }

 private:
  const GuardedPtr<PersistentMemoryAllocator> allocator_;
  Lock lock_;
  PersistentMemoryAllocator::RecordIterator records_ GUARDED_BY(lock_);
  std::map<uint64_t, SampleMapRecordCursor::List> lists_ GUARDED_BY(lock_);
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_MAP_RECORD_INDEX_H_
