// The probe DLL's one export: where the C++ runtime, winpthread and the
// runtime's emulated thread-local storage get their memory inside an image
// linked as vyro_core.dll is (the allocator linked statically with its
// runtime binding, the C++ runtime, libgcc and winpthread statically).
#ifndef BASE_ALLOCATOR_TEST_SHIM_PROBE_ALLOCATOR_SHIM_PROBE_H_
#define BASE_ALLOCATOR_TEST_SHIM_PROBE_ALLOCATOR_SHIM_PROBE_H_

#include <cstdint>

struct AllocatorShimProbeResult {
  // Each 1 when the block lies in the DLL's own regular pool.
  uint32_t string_buffer_in_pool;
  // The state a std::thread keeps of its callable, seen from the thread.
  uint32_t thread_state_in_pool;
  // A block of the runtime's emulated thread-local storage, made on first
  // use by a thread.
  uint32_t thread_local_block_in_pool;
  // A plain malloc, calloc and realloc, and operator new.
  uint32_t malloc_in_pool;
  uint32_t new_in_pool;
  // The DLL's malloc root serves them all.
  uint32_t one_root;
};

extern "C" using ProbeRuntimeAllocationsFunction = void (*)(AllocatorShimProbeResult* result);

#endif  // BASE_ALLOCATOR_TEST_SHIM_PROBE_ALLOCATOR_SHIM_PROBE_H_
