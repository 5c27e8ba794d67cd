#include "base/task/thread_pool/sequence_local_storage_map.h"

#include <utility>

namespace base {

SequenceLocalStorageMap::SequenceLocalStorageMap() = default;

SequenceLocalStorageMap::~SequenceLocalStorageMap() {
  // Every entry stays in place until all are destroyed, so a destructor may
  // still read the slots before its own.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].destructor) entries_[i].destructor(&entries_[i].value);
  }
}

SequenceLocalStorageMap::Entry* SequenceLocalStorageMap::Find(int64_t slot_id) {
  for (Entry& entry : entries_) {
    if (entry.slot_id == slot_id) return &entry;
  }
  return nullptr;
}

void** SequenceLocalStorageMap::Get(int64_t slot_id) {
  Entry* entry = Find(slot_id);
  return entry ? &entry->value : nullptr;
}

void SequenceLocalStorageMap::Set(int64_t slot_id, void* value, Destructor destructor) {
  Entry* entry = Find(slot_id);
  if (!entry) {
    entries_.push_back({slot_id, value, destructor});
    return;
  }
  // The old value is destroyed after the entry holds the new one, so a
  // destructor that reads the slot sees a consistent map.
  Entry old = *entry;
  entry->value = value;
  entry->destructor = destructor;
  if (old.destructor) old.destructor(&old.value);
}

bool SequenceLocalStorageMap::Reset(int64_t slot_id) {
  Entry* entry = Find(slot_id);
  if (!entry) return false;
  Entry old = *entry;
  entries_.erase(entries_.begin() + (entry - entries_.data()));
  if (old.destructor) old.destructor(&old.value);
  return true;
}

}  // namespace base
