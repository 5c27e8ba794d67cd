// The allocator shim: the library's malloc, calloc, realloc, free and
// non-throwing operator new.
//
// Allocation returns at least the requested number of bytes; a request of 0
// bytes is served as 1, so every success is a distinct, non-null block. An
// allocation that must succeed and cannot ends the process as out of memory
// (TerminateForAllocatorOutOfMemory); only ShimNewNoThrow returns null.
// Freeing null does nothing. Every entry may be called from any thread.
//
// The blocks come from the C runtime's heap for now; a block must be freed
// with ShimFree (or resized with ShimRealloc), never with the system's heap
// functions.
#ifndef BASE_ALLOCATOR_ALLOCATOR_SHIM_H_
#define BASE_ALLOCATOR_ALLOCATOR_SHIM_H_

#include <cstddef>
#include <new>

namespace base::allocator {

void* ShimMalloc(size_t size);
// count * size zero-filled bytes; a product that overflows stops the process.
void* ShimCalloc(size_t count, size_t size);
// A null pointer allocates; a size of 0 frees the block and returns null.
void* ShimRealloc(void* pointer, size_t size);
void ShimFree(void* pointer);
// One attempt, no retry: null when the memory is not there.
void* ShimNewNoThrow(size_t size, const std::nothrow_t&);

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_SHIM_H_
