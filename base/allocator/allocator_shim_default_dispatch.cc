// The default dispatch table and the malloc root behind it.
#include <cstring>
#include <new>

#include "base/allocator/allocator_hooks.h"
#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_shim.h"
#include "base/allocator/oom.h"

namespace base::allocator {

namespace {

// The largest alignment an aligned request may ask for.
constexpr size_t kMaxAlignment = size_t{1} << 20;

bool IsPowerOfTwo(size_t value) { return value != 0 && (value & (value - 1)) == 0; }

AllocatorRootOptions MallocRootOptions() {
  AllocatorRootOptions options;
  // Quarantine mode 1: the super pages keep the scanner's bitmap area, and
  // no slot ever goes to a scanner.
  options.quarantine_mode_request = 1;
  return options;
}

constinit LazyRoot g_malloc_root;
alignas(AllocatorRoot) constinit unsigned char g_malloc_root_storage[sizeof(AllocatorRoot)] = {};

AllocatorRoot* CreateMallocRoot() {
  return new (g_malloc_root_storage) AllocatorRoot(MallocRootOptions());
}

}  // namespace

AllocatorRoot* GetOrCreateLazyRoot(LazyRoot& cell, AllocatorRoot* (*create)()) {
  if (AllocatorRoot* root = cell.root.load(std::memory_order_acquire)) return root;
  uint8_t expected = 0;
  while (!cell.creation_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
    expected = 0;
  }
  AllocatorRoot* root = cell.root.load(std::memory_order_relaxed);
  if (!root) {
    root = create();
    cell.root.store(root, std::memory_order_release);
  }
  cell.creation_lock.store(0, std::memory_order_release);
  return root;
}

AllocatorRoot* GetMallocRoot() { return GetOrCreateLazyRoot(g_malloc_root, &CreateMallocRoot); }

// The malloc root's aligned allocation. Alignments up to 16 are what every
// slot has; up to 16 KiB a power-of-two slot of at least the alignment is
// naturally aligned in its 16 KiB-aligned span; above that the span (or a
// direct mapping's slot) is placed at the alignment.
void* AlignedAllocFromMallocRoot(size_t alignment, size_t size) {
  AllocatorRoot* const root = GetMallocRoot();
  if (alignment <= 16) {
    if (!IsPowerOfTwo(alignment)) __builtin_trap();
    return root->Alloc(size);
  }
  if (!IsPowerOfTwo(alignment) || alignment > kMaxAlignment) __builtin_trap();
  void* block = nullptr;
  if (alignment <= kSpanPageSize) {
    const size_t extras = root->extras();
    size_t raw = 0;
    if (__builtin_add_overflow(size, extras + (size == 0 ? 1 : 0), &raw)) __builtin_trap();
    size_t request = alignment;
    if (raw >= alignment) {
      // The smallest power of two not below raw; above 2^63 there is none,
      // and the request wraps to 0.
      const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(raw - 1));
      request = bits < 64 ? size_t{1} << bits : 0;
    }
    const size_t passed = request - extras;
    if (request < extras || passed < size) ReportTooLargeAllocation(size);
    block = root->AllocWithFlags(kAllocDefault, passed, kSpanPageSize);
  } else {
    block = root->AllocWithFlags(kAllocDefault, size, alignment);
  }
  if (reinterpret_cast<uintptr_t>(block) & (alignment - 1)) __builtin_trap();
  return block;
}

namespace {

void* DefaultAllocate(const AllocDispatchTable*, size_t size, void*) {
  return GetMallocRoot()->AllocWithFlags(kAllocDefault, size);
}

void* DefaultAllocateOrNull(const AllocDispatchTable*, size_t size, void*) {
  return GetMallocRoot()->AllocWithFlags(kAllocDefault | kAllocReturnNull, size);
}

void* DefaultAllocateZeroed(const AllocDispatchTable*, size_t count, size_t size, void*) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) __builtin_trap();
  bool freshly_zeroed = false;
  void* block =
      GetMallocRoot()->AllocWithFlags(kAllocDefault, total, kSpanPageSize, &freshly_zeroed);
  if (block && !freshly_zeroed) std::memset(block, 0, AllocatorRoot::GetUsableSize(block));
  return block;
}

void* DefaultAllocateAligned(const AllocDispatchTable*, size_t alignment, size_t size, void*) {
  return AlignedAllocFromMallocRoot(alignment, size);
}

void* DefaultReallocate(const AllocDispatchTable*, void* pointer, size_t size, void*) {
  return GetMallocRoot()->Reallocate(pointer, size);
}

void DefaultRelease(const AllocDispatchTable*, void* pointer, void*) {
  if (!pointer) return;
  __builtin_prefetch(pointer);
  AllocatorRoot::Free(pointer);
}

size_t DefaultUsableSize(const AllocDispatchTable*, void* pointer, void*) {
  return AllocatorRoot::GetUsableSize(pointer);
}

uint32_t DefaultAllocateBatch(const AllocDispatchTable* table, size_t size, void** results,
                              uint32_t count, void* context) {
  for (uint32_t i = 0; i < count; ++i) results[i] = DefaultAllocate(table, size, context);
  return count;
}

void DefaultReleaseBatch(const AllocDispatchTable* table, void** pointers, uint32_t count,
                         void* context) {
  for (uint32_t i = 0; i < count; ++i) DefaultRelease(table, pointers[i], context);
}

void* DefaultAlignedAllocate(const AllocDispatchTable*, size_t size, size_t alignment, void*) {
  return AlignedAllocFromMallocRoot(alignment, size);
}

// Never resizes in place: an aligned block always moves.
void* DefaultAlignedReallocate(const AllocDispatchTable* table, void* pointer, size_t size,
                               size_t alignment, void* context) {
  if (size == 0) {
    if (pointer) DefaultRelease(table, pointer, context);
    return nullptr;
  }
  void* const block = AlignedAllocFromMallocRoot(alignment, size);
  if (!block) return nullptr;
  if (!pointer) return block;
  const size_t old_size = AllocatorRoot::GetUsableSize(pointer);
  std::memcpy(block, pointer, old_size < size ? old_size : size);
  DefaultRelease(table, pointer, context);
  return block;
}

constexpr AllocDispatchTable kDefaultDispatch = {
    &DefaultAllocate,
    &DefaultAllocateOrNull,
    &DefaultAllocateZeroed,
    &DefaultAllocateAligned,
    &DefaultReallocate,
    &DefaultRelease,
    &DefaultUsableSize,
    nullptr,
    nullptr,
    &DefaultAllocateBatch,
    &DefaultReleaseBatch,
    nullptr,
    nullptr,
    &DefaultAlignedAllocate,
    &DefaultAlignedReallocate,
    &DefaultRelease,
    nullptr,
};

// Starts at the default table; nothing in the library changes it.
constinit const AllocDispatchTable* g_current_dispatch = &kDefaultDispatch;

}  // namespace

const AllocDispatchTable& GetDefaultDispatch() { return kDefaultDispatch; }

const AllocDispatchTable* GetCurrentDispatch() { return g_current_dispatch; }

}  // namespace base::allocator
