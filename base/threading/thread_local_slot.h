// ThreadLocalSlot: the library's thread-local storage with destructors.
//
//   void DestroyWindowMap(void* map) { delete static_cast<WindowMap*>(map); }
//   ...
//   static ThreadLocalSlot slot(&DestroyWindowMap);
//   auto* map = static_cast<WindowMap*>(slot.Get());
//   if (!map) slot.Set(map = new WindowMap);
//
// The process has 256 slots, each taken once and never returned; taking a
// 257th stops the process. Slots live in statics. Each slot may name a
// destructor that receives the thread's value when a thread that holds a
// non-null value exits (or when the image is unloaded, for the unloading
// thread). All slots share one operating-system TLS index; its per-thread
// value points to the thread's vector of 256 entries, made on the thread's
// first Initialize or non-null Set.
//
// Thread exit: the image's first TLS callback runs the destructors of the
// exiting thread's non-null values, newest slot first, in passes, until a
// pass calls none. A destructor may set values again (of any slot); they
// are destroyed in the next pass. A 257th pass is reported as unreachable
// code and ends the destruction whatever it left. Afterwards the thread's
// storage is destroyed: Get gives null and Set of a non-null value stops the
// process.
//
// Get and Set take no lock and touch only the calling thread's vector.
// Taking a slot and the exit passes read and write the process-wide slot
// table under its lock; destructors run without it.
#ifndef BASE_THREADING_THREAD_LOCAL_SLOT_H_
#define BASE_THREADING_THREAD_LOCAL_SLOT_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr size_t kThreadLocalSlotCount = 256;
// The most destructor passes one thread exit makes.
inline constexpr int kThreadLocalStorageMaxDestructionPasses = 257;

using ThreadLocalSlotDestructor = void (*)(void* data);

class ThreadLocalSlot {
 public:
  // Takes a slot (Initialize).
  explicit ThreadLocalSlot(ThreadLocalSlotDestructor destructor);
  ThreadLocalSlot(const ThreadLocalSlot&) = delete;
  ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;
  // Slots are never returned: destroying one leaves its table entry taken.
  ~ThreadLocalSlot() = default;

  // Takes the next free entry of the slot table, searching onward from the
  // entry taken last, and makes the calling thread's vector when it has
  // none. No free entry stops the process.
  void Initialize(ThreadLocalSlotDestructor destructor);

  // The calling thread's value; null when it never set one, or when its
  // storage has been destroyed.
  void* Get() const;
  // Stores the calling thread's value. Null on a thread without a vector
  // stores nothing; a non-null value after the thread's storage was
  // destroyed stops the process.
  void Set(void* data);

  uint64_t index() const { return index_; }
  uint32_t version() const { return version_; }

 private:
  uint64_t index_ = ~uint64_t{0};
  uint32_t version_ = 0;
};

// The exit pass for the calling thread (see above). Nothing happens on a
// thread whose storage is not in use.
void OnThreadLocalStorageExit();

// The image TLS callback: the exit pass at thread detach and process
// detach; other reasons do nothing. Its entry is the first of the image's
// TLS callback table, so it runs before the allocator's per-thread teardown.
void NTAPI ThreadExitTlsCallback(PVOID module, DWORD reason, PVOID reserved);

namespace internal {

// The calling thread's storage state, kept in the low two bits of its TLS
// value.
enum class ThreadLocalStorageState : uintptr_t {
  kNone = 0,
  kDestroying = 1,
  kDestroyed = 2,
  kInUse = 3,
};

ThreadLocalStorageState GetThreadLocalStorageState();

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_SLOT_H_
