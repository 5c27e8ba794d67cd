// IOHandlerRegistry: the process-wide table behind the completion keys of
// IO handlers (io_handler.h).
//
//   uintptr_t key = IOHandlerRegistry::Get().KeyFor(handler);  // registering
//   ... a packet with that key is dequeued ...
//   if (IOHandler* handler = IOHandlerRegistry::Get().Resolve(key)) ...
//
// A completion key names a slot of the table and the slot's generation:
// bit 0 is always 1 (so a key never equals an object's address, which the
// IO pump uses for its own wake-up packets), bits 1-24 hold the slot index
// and bits 25-63 the generation. A handler gets its key on its first
// registration and keeps it for every later one. Destroying the handler
// retires the key: the slot's generation moves on and the slot is free for
// another handler, so the old key never resolves again, whatever lives at
// the handler's address afterwards. A slot whose generation would run out
// is never reused.
//
// Every operation takes the registry's lock for a few loads and stores and
// never calls out while holding it; any thread may call. The registry is
// made on first use and never destroyed, so handlers that outlive their
// pump (or the end of main) still retire their keys safely.
#ifndef BASE_TASK_IO_HANDLER_REGISTRY_H_
#define BASE_TASK_IO_HANDLER_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

class IOHandler;

namespace internal {

class IOHandlerRegistry {
 public:
  static constexpr int kIndexBits = 24;
  static constexpr int kGenerationBits = 39;
  static constexpr uint64_t kMaxGeneration = (uint64_t{1} << kGenerationBits) - 1;
  static constexpr size_t kMaxSlots = size_t{1} << kIndexBits;

  static IOHandlerRegistry& Get();

  IOHandlerRegistry() = default;
  IOHandlerRegistry(const IOHandlerRegistry&) = delete;
  IOHandlerRegistry& operator=(const IOHandlerRegistry&) = delete;

  // The key of `handler`, taking a slot on the first call. Stops the process
  // when every one of the 2^24 slots is held by a live handler.
  uintptr_t KeyFor(IOHandler* handler);

  // The live handler that `key` names, or null for a retired key or a
  // value that is no key of this registry.
  IOHandler* Resolve(uintptr_t key);

  // Called by ~IOHandler: retires the handler's key, when it has one.
  void Retire(IOHandler* handler);

  // Whether `key` has the shape of a key (bit 0 set).
  static constexpr bool IsKeyShaped(uintptr_t key) { return (key & 1) != 0; }

  static constexpr uintptr_t MakeKey(size_t index, uint64_t generation) {
    return static_cast<uintptr_t>((generation << (kIndexBits + 1)) | (uint64_t{index} << 1) | 1);
  }
  static constexpr size_t IndexOf(uintptr_t key) {
    return static_cast<size_t>((key >> 1) & (kMaxSlots - 1));
  }
  static constexpr uint64_t GenerationOf(uintptr_t key) {
    return static_cast<uint64_t>(key) >> (kIndexBits + 1);
  }

  // Tests only: slots in use and slots ever made.
  size_t LiveCountForTesting();
  size_t SlotCountForTesting();

 private:
  struct Slot {
    GuardedPtr<IOHandler> handler;  // null while free
    uint64_t generation = 0;
  };

  Lock lock_;
  std::vector<Slot> slots_ GUARDED_BY(lock_);
  std::vector<uint32_t> free_slots_ GUARDED_BY(lock_);
  size_t live_count_ GUARDED_BY(lock_) = 0;
};

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_IO_HANDLER_REGISTRY_H_
