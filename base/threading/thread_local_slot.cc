#include "base/threading/thread_local_slot.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

namespace {

using internal::ThreadLocalStorageState;

constexpr uintptr_t kStateMask = 3;

struct VectorEntry {
  void* data;
  uint32_t version;
};

struct ThreadLocalVector {
  VectorEntry entries[kThreadLocalSlotCount];
};
static_assert(sizeof(ThreadLocalVector) == 4096);

struct SlotTableEntry {
  uint32_t in_use;  // 0 free, 1 taken
  ThreadLocalSlotDestructor destructor;
  // Slots are never freed, so an entry's version stays 0; it is kept so
  // that a value stored for a slot is told apart from one stored for an
  // earlier owner of the entry.
  uint32_t version;
  uint32_t sequence;  // creation order, 1 for the first slot taken
};

struct SlotTable {
  Lock lock;
  SlotTableEntry entries[kThreadLocalSlotCount] GUARDED_BY(lock) = {};
  uint64_t last_index GUARDED_BY(lock) = 0;
  uint32_t sequence_counter GUARDED_BY(lock) = 0;
};

constinit SlotTable g_slot_table;

// The operating-system TLS index shared by all slots; -1 until allocated.
constinit std::atomic<int32_t> g_tls_index{-1};

uintptr_t ReadTlsValue(int32_t index) {
  return reinterpret_cast<uintptr_t>(::TlsGetValue(static_cast<DWORD>(index)));
}

void WriteTlsValue(int32_t index, uintptr_t value) {
  ::TlsSetValue(static_cast<DWORD>(index), reinterpret_cast<void*>(value));
}

ThreadLocalStorageState StateOf(uintptr_t value) {
  return static_cast<ThreadLocalStorageState>(value & kStateMask);
}

ThreadLocalVector* VectorOf(uintptr_t value) {
  return reinterpret_cast<ThreadLocalVector*>(value & ~kStateMask);
}

int32_t GetOrAllocateTlsIndex() {
  int32_t index = g_tls_index.load(std::memory_order_acquire);
  if (index != -1) return index;
  const DWORD allocated = ::TlsAlloc();
  CHECK(allocated != TLS_OUT_OF_INDEXES) << "TlsAlloc";
  int32_t expected = -1;
  if (g_tls_index.compare_exchange_strong(expected, static_cast<int32_t>(allocated),
                                          std::memory_order_acq_rel)) {
    return static_cast<int32_t>(allocated);
  }
  ::TlsFree(allocated);
  return expected;
}

// Makes the calling thread's vector. A zeroed vector on the stack is
// installed first, so that a use of the slots while the heap vector is being
// allocated finds one; its contents are then carried over.
ThreadLocalVector* ConstructThreadLocalVector() {
  const int32_t index = GetOrAllocateTlsIndex();
  const uintptr_t value = ReadTlsValue(index);
  CHECK(StateOf(value) == ThreadLocalStorageState::kNone)
      << "thread-local storage set up again, or used after its destruction";
  ThreadLocalVector stack_vector = {};
  WriteTlsValue(index, reinterpret_cast<uintptr_t>(&stack_vector) |
                           static_cast<uintptr_t>(ThreadLocalStorageState::kInUse));
  // The copy is made after the allocation returns.
  auto* heap_vector = new ThreadLocalVector(stack_vector);
  WriteTlsValue(index, reinterpret_cast<uintptr_t>(heap_vector) |
                           static_cast<uintptr_t>(ThreadLocalStorageState::kInUse));
  return heap_vector;
}

}  // namespace

ThreadLocalSlot::ThreadLocalSlot(ThreadLocalSlotDestructor destructor) {
  Initialize(destructor);
}

void ThreadLocalSlot::Initialize(ThreadLocalSlotDestructor destructor) {
  const int32_t tls_index = g_tls_index.load(std::memory_order_acquire);
  if (tls_index == -1 || StateOf(ReadTlsValue(tls_index)) == ThreadLocalStorageState::kNone) {
    ConstructThreadLocalVector();
  }
  {
    AutoLock hold(g_slot_table.lock);
    for (uint64_t i = 0; i < kThreadLocalSlotCount; ++i) {
      const uint64_t candidate = (g_slot_table.last_index + i + 1) % kThreadLocalSlotCount;
      SlotTableEntry& entry = g_slot_table.entries[candidate];
      if (entry.in_use) continue;
      entry.in_use = 1;
      entry.destructor = destructor;
      entry.sequence = ++g_slot_table.sequence_counter;
      g_slot_table.last_index = candidate;
      index_ = candidate;
      version_ = entry.version;
      break;
    }
  }
  CHECK(index_ < kThreadLocalSlotCount) << "every thread-local slot is taken";
}

void* ThreadLocalSlot::Get() const {
  const int32_t tls_index = g_tls_index.load(std::memory_order_acquire);
  if (tls_index == -1) return nullptr;
  const uintptr_t value = ReadTlsValue(tls_index);
  // No vector, or destroyed.
  if (value <= kStateMask) return nullptr;
  const VectorEntry& entry = VectorOf(value)->entries[index_];
  return entry.version == version_ ? entry.data : nullptr;
}

void ThreadLocalSlot::Set(void* data) {
  const int32_t tls_index = g_tls_index.load(std::memory_order_acquire);
  const uintptr_t value = tls_index == -1 ? 0 : ReadTlsValue(tls_index);
  ThreadLocalVector* vector = nullptr;
  if (value <= kStateMask) {
    if (data == nullptr) return;
    vector = ConstructThreadLocalVector();
  } else {
    vector = VectorOf(value);
  }
  vector->entries[index_] = {data, version_};
}

void OnThreadLocalStorageExit() {
  const int32_t tls_index = g_tls_index.load(std::memory_order_acquire);
  if (tls_index == -1) return;
  const uintptr_t value = ReadTlsValue(tls_index);
  // Only storage in use has a vector to destroy: a thread without one has
  // nothing, and one being destroyed or already destroyed (an exit pass that
  // runs again on the same thread) must not touch the stale pointer bits.
  if (StateOf(value) != ThreadLocalStorageState::kInUse) return;

  ThreadLocalVector* heap_vector = VectorOf(value);
  ThreadLocalVector stack_vector = *heap_vector;
  WriteTlsValue(tls_index, reinterpret_cast<uintptr_t>(&stack_vector) |
                               static_cast<uintptr_t>(ThreadLocalStorageState::kDestroying));
  delete heap_vector;

  SlotTableEntry table[kThreadLocalSlotCount];
  uint16_t order[kThreadLocalSlotCount];
  for (int pass = 1;; ++pass) {
    {
      AutoLock hold(g_slot_table.lock);
      std::memcpy(table, g_slot_table.entries, sizeof(table));
    }
    for (size_t i = 0; i < kThreadLocalSlotCount; ++i) order[i] = static_cast<uint16_t>(i);
    std::sort(order, order + kThreadLocalSlotCount, [&table](uint16_t a, uint16_t b) {
      return table[a].sequence > table[b].sequence;
    });

    int destructors_called = 0;
    for (const uint16_t slot : order) {
      VectorEntry& entry = stack_vector.entries[slot];
      const SlotTableEntry& table_entry = table[slot];
      if (entry.data == nullptr || !table_entry.in_use || entry.version != table_entry.version ||
          table_entry.destructor == nullptr) {
        continue;
      }
      void* data = entry.data;
      entry.data = nullptr;
      table_entry.destructor(data);
      ++destructors_called;
    }

    if (pass == kThreadLocalStorageMaxDestructionPasses) {
      TriggerNotReached();
      break;
    }
    if (destructors_called == 0) break;
  }

  WriteTlsValue(tls_index, static_cast<uintptr_t>(ThreadLocalStorageState::kDestroyed));
}

void NTAPI ThreadExitTlsCallback(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_DETACH || reason == DLL_THREAD_DETACH) OnThreadLocalStorageExit();
}

namespace internal {

ThreadLocalStorageState GetThreadLocalStorageState() {
  const int32_t tls_index = g_tls_index.load(std::memory_order_acquire);
  if (tls_index == -1) return ThreadLocalStorageState::kNone;
  return StateOf(ReadTlsValue(tls_index));
}

}  // namespace internal

}  // namespace base

// The callback's entry in the image's TLS callback table, which runs from
// .CRT$XLA to .CRT$XLZ in section-name order: .CRT$XLB puts it first, ahead
// of the C runtime's callbacks and the allocator's (.CRT$XLY). The build
// names this symbol as undefined on every link against the library, so the
// entry is linked even though nothing refers to it.
extern "C" {
__attribute__((section(".CRT$XLB"), used))
PIMAGE_TLS_CALLBACK vyro_base_tls_callback_entry = &base::ThreadExitTlsCallback;
}
