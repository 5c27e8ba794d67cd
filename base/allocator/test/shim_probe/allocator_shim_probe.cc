// A test DLL linked as vyro_core.dll is, exporting only
// ProbeRuntimeAllocations (allocator_shim_probe.h).
#include "base/allocator/test/shim_probe/allocator_shim_probe.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_shim.h"
#include "base/allocator/slot_span.h"

namespace {

using base::allocator::AllocatorRoot;
using base::allocator::ExtentOf;
using base::allocator::GetMallocRoot;
using base::allocator::IsInRegularPool;
using base::allocator::SuperPageOf;

// The control record of one emulated thread-local variable, as the compiler
// would emit it for a thread_local of 64 bytes (the runtime's interface;
// the library itself never declares a thread_local).
struct EmulatedTlsControl {
  size_t size;
  size_t align;
  void* offset;
  const void* initial_value;
};
// Null `offset` means the runtime has not numbered the variable yet; null `initial_value` asks for
// a zero-filled block.
EmulatedTlsControl g_probe_variable = {64, 16, nullptr, nullptr};

uint32_t InMallocRoot(const void* block) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  // Must come first: the extent lookup reads memory belonging to the super page, which an address
  // outside the pool does not have.
  if (!IsInRegularPool(address)) return 0;
  return ExtentOf(SuperPageOf(address))->root == GetMallocRoot() ? 1 : 0;
}

}  // namespace

extern "C" void* __emutls_get_address(EmulatedTlsControl* control);

extern "C" void ProbeRuntimeAllocations(AllocatorShimProbeResult* result) {
  *result = {};
  // Too long for the string's inline buffer, so data() points to a heap block.
  const std::string text(200, 'x');
  result->string_buffer_in_pool = InMallocRoot(text.data());

  struct Large {
    char bytes[512];
  };
  const void* state = nullptr;
  const void* thread_local_block = nullptr;
  // `large` is captured by value and so lives inside the state the thread keeps; its address
  // stands for that block. The join orders these writes before the reads below, and only the
  // addresses are examined afterwards, not the blocks' contents.
  std::thread thread([large = Large{}, &state, &thread_local_block] {
    state = &large;
    thread_local_block = __emutls_get_address(&g_probe_variable);
  });
  thread.join();
  result->thread_state_in_pool = InMallocRoot(state);
  result->thread_local_block_in_pool = InMallocRoot(thread_local_block);

  // The volatile pointer keeps the compiler from recognising malloc and dropping or folding the
  // calls.
  void* (*volatile allocate)(size_t) = &std::malloc;
  void* block = allocate(40);
  void* zeroed = std::calloc(2, 40);
  // Growing from 8 to 3000 bytes takes realloc far beyond the original request.
  void* grown = std::realloc(allocate(8), 3000);
  // The bitwise AND leaves 1 only if all three blocks lie in the malloc root.
  result->malloc_in_pool = InMallocRoot(block) & InMallocRoot(zeroed) & InMallocRoot(grown);
  std::free(block);
  std::free(zeroed);
  std::free(grown);
  int* object = new int[10];
  result->new_in_pool = InMallocRoot(object);
  delete[] object;
  result->one_root = GetMallocRoot() == GetMallocRoot() ? 1 : 0;
}
