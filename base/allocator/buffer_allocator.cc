#include "base/allocator/buffer_allocator.h"

#include "base/allocator/allocator_shim.h"

namespace base::allocator {

namespace {
constinit BufferAllocator g_buffer_allocator;
}  // namespace

// The malloc root is the shim's heap until the partitioned roots serve the
// library; no allocator of this library has a root of its own.
void* BufferAllocator::Alloc(size_t size) { return ShimMalloc(size); }

void BufferAllocator::Free(void* address) {
  if (address == nullptr) return;
  ShimFree(address);
}

BufferAllocator& GetBufferAllocator() { return g_buffer_allocator; }

void* AllocBufferMemory(size_t size) { return GetBufferAllocator().Alloc(size); }

void FreeBufferMemory(void* address) { GetBufferAllocator().Free(address); }

}  // namespace base::allocator
