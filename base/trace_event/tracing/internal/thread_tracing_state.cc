/*
 * Keeps one lazily made state object per thread in a thread-local slot whose callback deletes it,
 * and numbers packet sequences from a process-wide counter.
 */
#include "base/trace_event/tracing/internal/thread_tracing_state.h"

#include <atomic>

#include "base/threading/thread_local_slot.h"

namespace base::tracing::internal {

namespace {

std::atomic<uint32_t> g_last_sequence_id{0};

void DestroyThreadTracingState(void* state) {
  delete static_cast<ThreadTracingState*>(state);
}

ThreadLocalSlot& Slot() {
  static ThreadLocalSlot slot(&DestroyThreadTracingState);
  return slot;
}

}  // namespace

ThreadTracingState* FindThreadTracingState() {
  return static_cast<ThreadTracingState*>(Slot().Get());
}

ThreadTracingState* GetThreadTracingState() {
  ThreadLocalSlot& slot = Slot();
  if (auto* state = static_cast<ThreadTracingState*>(slot.Get())) return state;
  // Checked before allocating: once the storage is torn down, a new state would have no slot to
  // live in.
  if (base::internal::GetThreadLocalStorageState() ==
      base::internal::ThreadLocalStorageState::kDestroyed) {
    return nullptr;
  }
  auto* state = new ThreadTracingState();
  slot.Set(state);
  return state;
}

uint32_t NewSequenceId() {
  // fetch_add returns the old value, so the first id is 1.
  return g_last_sequence_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace base::tracing::internal
