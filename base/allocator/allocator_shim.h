// The allocator shim: the library's malloc, calloc, realloc, _recalloc, free
// and operator new.
//
// The C runtime linked into the library is bound to these entries (see
// shim_binding/), so that every allocation of the library, of the C++
// runtime and of winpthread lands here. Each entry reads the current
// AllocDispatchTable once and forwards to one of its slots; the default
// table serves everything from the malloc root (GetMallocRoot), one
// AllocatorRoot created on first use.
//
// Allocation returns at least the requested number of bytes; a request of 0
// bytes is served as 1, so every success is a distinct, non-null block. An
// allocation that must succeed and cannot ends the process as out of memory
// (exception 0xE0000008); only ShimNewNoThrow returns null. Freeing null does
// nothing; freeing, sizing or reallocating a pointer that no pool of the
// allocator holds stops the process. Every entry may be called from any
// thread.
#ifndef BASE_ALLOCATOR_ALLOCATOR_SHIM_H_
#define BASE_ALLOCATOR_ALLOCATOR_SHIM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace base::allocator {

class AllocatorRoot;

// The shim's table of allocation functions. Every function receives the
// table itself first and an opaque context last (the shim passes null);
// the default entries ignore both. The empty slots are null and unread.
struct AllocDispatchTable {
  using AllocateFn = void* (*)(const AllocDispatchTable*, size_t size, void* context);
  using AllocateZeroedFn = void* (*)(const AllocDispatchTable*, size_t count, size_t size,
                                     void* context);
  using AllocateAlignedFn = void* (*)(const AllocDispatchTable*, size_t alignment, size_t size,
                                      void* context);
  using ReallocateFn = void* (*)(const AllocDispatchTable*, void* pointer, size_t size,
                                 void* context);
  using ReleaseFn = void (*)(const AllocDispatchTable*, void* pointer, void* context);
  using UsableSizeFn = size_t (*)(const AllocDispatchTable*, void* pointer, void* context);
  using AllocateBatchFn = uint32_t (*)(const AllocDispatchTable*, size_t size, void** results,
                                       uint32_t count, void* context);
  using ReleaseBatchFn = void (*)(const AllocDispatchTable*, void** pointers, uint32_t count,
                                  void* context);
  using AlignedAllocateFn = void* (*)(const AllocDispatchTable*, size_t size, size_t alignment,
                                      void* context);
  using AlignedReallocateFn = void* (*)(const AllocDispatchTable*, void* pointer, size_t size,
                                        size_t alignment, void* context);

  AllocateFn allocate;                         // 0: exhaustion ends the process
  AllocateFn allocate_or_null;                 // 1: null on exhaustion
  AllocateZeroedFn allocate_zeroed;            // 2: count * size zeroed bytes
  AllocateAlignedFn allocate_aligned;          // 3
  ReallocateFn reallocate;                     // 4
  ReleaseFn release;                           // 5
  UsableSizeFn usable_size;                    // 6
  void* unused_7;
  void* unused_8;
  AllocateBatchFn allocate_batch;              // 9
  ReleaseBatchFn release_batch;                // 10
  void* unused_11;
  void* unused_12;
  AlignedAllocateFn aligned_allocate;          // 13
  AlignedReallocateFn aligned_reallocate;      // 14
  ReleaseFn aligned_release;                   // 15
  void* unused_16;
};
static_assert(sizeof(AllocDispatchTable) == 17 * sizeof(void*));

// The default table: every entry runs the malloc root's paths.
const AllocDispatchTable& GetDefaultDispatch();
// The table the shim entries call; the default table, and nothing in the
// library changes it.
const AllocDispatchTable* GetCurrentDispatch();

void* ShimMalloc(size_t size);
// count * size zero-filled bytes; a product that overflows stops the process.
void* ShimCalloc(size_t count, size_t size);
// A null pointer allocates; a size of 0 frees the block and returns null.
void* ShimRealloc(void* pointer, size_t size);
// realloc to count * size bytes (an overflowing product stops the process).
// The bytes below both the old usable size and the new total are kept;
// every byte above them, up to the new block's usable size, is zeroed, so
// that a block that only calloc and _recalloc have handed out reads as zero
// beyond what its owner asked for, however it grew or shrank. A null
// pointer allocates zeroed bytes; a total of 0 frees the block and returns
// null.
void* ShimRecalloc(void* pointer, size_t count, size_t size);
void ShimFree(void* pointer);
// One attempt, no retry: null when the memory is not there.
void* ShimNewNoThrow(size_t size, const std::nothrow_t&);
// The usable bytes of a block (0 for null): what _msize answers.
size_t ShimGetUsableSize(void* pointer);

// Whether the C++ runtime has a new handler; when it has, runs it and
// answers true (the handler returned, so another attempt may succeed).
bool CallNewHandler(size_t size);

// The root behind the default table, created on first use with quarantine
// mode 1 and every other option off. Never destroyed.
AllocatorRoot* GetMallocRoot();

// An aligned block of the malloc root: alignments up to 16 must be powers
// of two (0 is not), larger ones powers of two up to 1 MiB, else the process
// stops. The block is freed with ShimFree like any other.
void* AlignedAllocFromMallocRoot(size_t alignment, size_t size);

// A root made on first use under a spin flag, as the malloc root is: the
// first caller to take the flag creates the root (create() constructs it
// completely) and publishes it; every other caller either reads the
// published root or waits on the flag and reads it then.
struct LazyRoot {
  std::atomic<AllocatorRoot*> root{nullptr};
  std::atomic<uint8_t> creation_lock{0};
};
AllocatorRoot* GetOrCreateLazyRoot(LazyRoot& cell, AllocatorRoot* (*create)());

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_SHIM_H_
