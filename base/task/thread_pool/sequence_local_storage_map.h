// SequenceLocalStorageMap: the values that the tasks of one sequence keep
// for each other, one word per slot id, each with an optional destructor.
//
//   map.Set(slot_id, new Cache(), [](void* value) {
//     delete *static_cast<Cache**>(value);
//   });
//   Cache* cache = static_cast<Cache*>(*map.Get(slot_id));
//
// A growable array of 24-byte entries {slot id, value word, destructor}.
// A destructor is called with the address of its entry's value word, so it
// may own what the word points to or the word itself. Setting a slot that
// holds a value first destroys the old value; Reset destroys and removes
// one. Destroying the map destroys the values from the last entry to the
// first, then frees the array.
//
// Not thread-safe: it belongs to the sequence whose tasks use it, and only
// the task that runs at a time touches it.
#ifndef BASE_TASK_THREAD_POOL_SEQUENCE_LOCAL_STORAGE_MAP_H_
#define BASE_TASK_THREAD_POOL_SEQUENCE_LOCAL_STORAGE_MAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

class SequenceLocalStorageMap {
 public:
  using Destructor = void (*)(void* value_address);

  SequenceLocalStorageMap();
  SequenceLocalStorageMap(const SequenceLocalStorageMap&) = delete;
  SequenceLocalStorageMap& operator=(const SequenceLocalStorageMap&) = delete;
  ~SequenceLocalStorageMap();

  // The address of the slot's value word, or null when the slot holds none.
  void** Get(int64_t slot_id);
  // Stores `value` with `destructor` (may be null) in the slot, destroying
  // the value it held before.
  void Set(int64_t slot_id, void* value, Destructor destructor);
  // Destroys and removes the slot's value; false when it held none.
  bool Reset(int64_t slot_id);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int64_t slot_id;
    void* value;
    Destructor destructor;
  };
  static_assert(sizeof(Entry) == 24);

  Entry* Find(int64_t slot_id);

  std::vector<Entry> entries_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_SEQUENCE_LOCAL_STORAGE_MAP_H_
