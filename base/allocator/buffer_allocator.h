// The allocator of the IPC channel's message and read buffers.
//
//   void* buffer = AllocBufferMemory(capacity);   // never null
//   ...
//   FreeBufferMemory(buffer);
//
// The two functions serve the channel's buffers straight from an allocator
// root's paths, without the shim's dispatch table: the malloc root
// (GetMallocRoot), since nothing gives the allocator a root of its own. A
// buffer goes back to the root that owns its super page, and is returned
// only through FreeBufferMemory. A request that cannot be served ends the
// process as out of memory, so AllocBufferMemory never returns null; a size
// of 0 gives the smallest slot (16 bytes). Any thread may call both.
#ifndef BASE_ALLOCATOR_BUFFER_ALLOCATOR_H_
#define BASE_ALLOCATOR_BUFFER_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

class AllocatorRoot;

class BufferAllocator {
 public:
  // Bit 0 of the flags: allocate from `root_` instead of the malloc root.
  // Nothing sets it in this library.
  static constexpr uint8_t kOwnRoot = 1;

  constexpr BufferAllocator() = default;
  BufferAllocator(const BufferAllocator&) = delete;
  BufferAllocator& operator=(const BufferAllocator&) = delete;

  void* Alloc(size_t size);
  // Null does nothing.
  void Free(void* address);

 private:
  AllocatorRoot* root_ = nullptr;
  uint8_t flags_ = 0;
};

// The process-wide allocator; constant-initialised, so it is there before
// any code runs and is never destroyed.
BufferAllocator& GetBufferAllocator();

void* AllocBufferMemory(size_t size);
void FreeBufferMemory(void* address);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_BUFFER_ALLOCATOR_H_
