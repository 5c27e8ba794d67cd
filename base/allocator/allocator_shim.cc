#include "base/allocator/allocator_shim.h"

#include <cstdlib>

#include "base/allocator/oom.h"

namespace base::allocator {

namespace {

size_t AtLeastOne(size_t size) { return size == 0 ? 1 : size; }

}  // namespace

void* ShimMalloc(size_t size) {
  void* block = std::malloc(AtLeastOne(size));
  if (!block) TerminateForAllocatorOutOfMemory(size);
  return block;
}

void* ShimCalloc(size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) __builtin_trap();
  void* block = std::calloc(1, AtLeastOne(total));
  if (!block) TerminateForAllocatorOutOfMemory(total);
  return block;
}

void* ShimRealloc(void* pointer, size_t size) {
  if (!pointer) return ShimMalloc(size);
  if (size == 0) {
    std::free(pointer);
    return nullptr;
  }
  void* block = std::realloc(pointer, size);
  if (!block) TerminateForAllocatorOutOfMemory(size);
  return block;
}

void ShimFree(void* pointer) { std::free(pointer); }

void* ShimNewNoThrow(size_t size, const std::nothrow_t&) {
  return std::malloc(AtLeastOne(size));
}

}  // namespace base::allocator
