#include "base/allocator/buffer_allocator.h"

#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_shim.h"

namespace base::allocator {

namespace {
// Zero-initialised as a constant, so it needs no guard and is there before
// the first buffer is asked for.
constinit BufferAllocator g_buffer_allocator;
}  // namespace

void* BufferAllocator::Alloc(size_t size) {
  AllocatorRoot* const root = (flags_ & kOwnRoot) ? root_ : GetMallocRoot();
  return root->AllocWithFlags(kAllocDefault, size);
}

// The root that owns the buffer's super page frees it, which is the own
// root for every buffer it served.
void BufferAllocator::Free(void* address) {
  if (address == nullptr) return;
  AllocatorRoot::Free(address);
}

BufferAllocator& GetBufferAllocator() { return g_buffer_allocator; }

void* AllocBufferMemory(size_t size) { return GetBufferAllocator().Alloc(size); }

void FreeBufferMemory(void* address) { GetBufferAllocator().Free(address); }

}  // namespace base::allocator
