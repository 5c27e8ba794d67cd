/*
 * Maps completion keys to live IO handlers through a slot table that grows on demand. KeyFor
 * claims a slot and stores the key in the handler, Resolve checks a key against its slot, and
 * Retire empties the slot and recycles it. One lock guards the table.
 */
#include "base/task/io_handler_registry.h"

#include "base/check.h"
#include "base/task/io_handler.h"

namespace base {

namespace internal {

IOHandlerRegistry& IOHandlerRegistry::Get() {
  static IOHandlerRegistry* const registry = new IOHandlerRegistry();
  return *registry;
}

uintptr_t IOHandlerRegistry::KeyFor(IOHandler* handler) {
  CHECK(handler);
  AutoLock hold(lock_);
  const uintptr_t existing = handler->io_handler_key_.load(std::memory_order_relaxed);
  if (existing != 0) return existing;

  size_t index;
  // The most recently freed slot is reused first; the table grows only when none is free.
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    // A larger index would spill into the generation bits of the key.
    CHECK(slots_.size() < kMaxSlots) << "every IO handler slot is in use";
    index = slots_.size();
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.handler = handler;
  ++live_count_;
  // For example, index 3 with generation 2 gives (2 << 25) | (3 << 1) | 1 = 67108871.
  const uintptr_t key = MakeKey(index, slot.generation);
  handler->io_handler_key_.store(key, std::memory_order_relaxed);
  return key;
}

IOHandler* IOHandlerRegistry::Resolve(uintptr_t key) {
  if (!IsKeyShaped(key)) return nullptr;
  const size_t index = IndexOf(key);
  AutoLock hold(lock_);
  // Any odd value passes the shape test, so its index may lie past the table.
  if (index >= slots_.size()) return nullptr;
  const Slot& slot = slots_[index];
  if (slot.generation != GenerationOf(key)) return nullptr;
  // Null for a free slot, even when the generation matches.
  return slot.handler.get();
}

void IOHandlerRegistry::Retire(IOHandler* handler) {
  // A handler that was never registered has no key and costs no lock.
  if (handler->io_handler_key_.load(std::memory_order_relaxed) == 0) return;
  AutoLock hold(lock_);
  const uintptr_t key = handler->io_handler_key_.exchange(0, std::memory_order_relaxed);
  if (key == 0) return;
  const size_t index = IndexOf(key);
  CHECK(index < slots_.size());
  Slot& slot = slots_[index];
  CHECK(slot.handler.get() == handler && slot.generation == GenerationOf(key));
  slot.handler = nullptr;
  --live_count_;
  // A slot whose generation has run out stays retired for good, so that no
  // key ever comes back.
  if (slot.generation == kMaxGeneration) return;
  // Moving from generation 2 to 3, say, makes keys of generation 2 fail in Resolve.
  ++slot.generation;
  free_slots_.push_back(static_cast<uint32_t>(index));
}

size_t IOHandlerRegistry::LiveCountForTesting() {
  AutoLock hold(lock_);
  return live_count_;
}

size_t IOHandlerRegistry::SlotCountForTesting() {
  AutoLock hold(lock_);
  return slots_.size();
}

}  // namespace internal

}  // namespace base
