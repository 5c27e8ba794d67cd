/*
 * Hands each sample set the references of its own records out of a queue that all ids share. A
 * cursor asks the index to load; the index reads on with its one iterator, files what it reads by
 * id, and returns what that cursor has not seen yet. The cursor then advances its own position, so
 * two cursors of one id each get the full list.
 */
#include "base/metrics/sample_map_record_index.h"

#include "base/metrics/persistent_sample_map.h"

namespace base {

namespace {

// Records read per call at least, once the cursor's own id turned up.
constexpr size_t kMinimumRecordsPerLoad = 10;

}  // namespace

// SampleMapRecordCursor ------------------------------------------------------

SampleMapRecordCursor::SampleMapRecordCursor(SampleMapRecordIndex* index, uint64_t id, List* list)
    : index_(index), id_(id), list_(list) {}

SampleMapRecordCursor::~SampleMapRecordCursor() = default;

// seen_ grows by what was returned, not by the list's size, so entries left behind `until` come
// with the next call.
std::vector<uint32_t> SampleMapRecordCursor::NextRecords(std::optional<int32_t> until) {
  std::vector<uint32_t> references = index_->LoadRecords(*this, until);
  seen_ += references.size();
  return references;
}

uint32_t SampleMapRecordCursor::CreateRecord(int32_t value) {
  return PersistentSampleMap::CreatePersistentRecord(index_->allocator(), id_, value);
}

// SampleMapRecordIndex -------------------------------------------------------

SampleMapRecordIndex::SampleMapRecordIndex(PersistentMemoryAllocator* allocator)
    : allocator_(allocator), records_(allocator) {}

SampleMapRecordIndex::~SampleMapRecordIndex() = default;

std::unique_ptr<SampleMapRecordCursor> SampleMapRecordIndex::CreateCursor(uint64_t id) {
  AutoLock hold(lock_);
  // The cursor keeps this pointer: a std::map element stays in place while other ids are inserted.
  SampleMapRecordCursor::List* const list = &lists_[id];
  return std::unique_ptr<SampleMapRecordCursor>(new SampleMapRecordCursor(this, id, list));
}

std::vector<uint32_t> SampleMapRecordIndex::LoadRecords(const SampleMapRecordCursor& cursor,
                                                        std::optional<int32_t> until) {
  AutoLock hold(lock_);
  SampleMapRecordCursor::List& list = *cursor.list_;
  bool found = list.size() > cursor.seen_;
  size_t read = 0;
  // With unseen entries waiting, up to 10 more records are still read; with none, reading goes
  // past 10 until one of this id appears or the queue ends.
  while (!found || read < kMinimumRecordsPerLoad) {
    uint64_t id = 0;
    int32_t value = 0;
    const uint32_t reference = PersistentSampleMap::NextRecord(&records_, &id, &value);
    if (reference == 0) break;
    ++read;
    if (id == cursor.id_) {
      list.push_back({reference, value});
      found = true;
    } else {
      lists_[id].push_back({reference, value});
    }
  }

  std::vector<uint32_t> references;
  for (size_t i = cursor.seen_; i < list.size(); ++i) {
    references.push_back(list[i].reference);
    if (until.has_value() && list[i].value == *until) break;
  }
  return references;
}

}  // namespace base
