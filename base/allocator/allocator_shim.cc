// The shim entries: which slot of the current table each calls, when it
// retries, and what it zeroes. Everything else is the table's.
#include "base/allocator/allocator_shim.h"

#include <cstring>
#include <new>

namespace base::allocator {

namespace {

// While 1, the retrying entries ask the C++ runtime's new handler after a
// failure and try once more when it returns. Nothing in the library sets it.
constinit uint8_t g_call_new_handler = 0;

// Read once by every entry, before its first attempt.
const AllocDispatchTable* Dispatch() { return GetCurrentDispatch(); }

bool ShouldRetry(size_t size) { return g_call_new_handler == 1 && CallNewHandler(size); }

}  // namespace

bool CallNewHandler(size_t) {
  const std::new_handler handler = std::get_new_handler();
  if (!handler) return false;
  handler();
  return true;
}

void* ShimMalloc(size_t size) {
  const AllocDispatchTable* table = Dispatch();
  void* block = table->allocate(table, size, nullptr);
  if (!block && ShouldRetry(size)) block = table->allocate(table, size, nullptr);
  return block;
}

void* ShimNewNoThrow(size_t size, const std::nothrow_t&) {
  const AllocDispatchTable* table = Dispatch();
  return table->allocate_or_null(table, size, nullptr);
}

void ShimFree(void* pointer) {
  const AllocDispatchTable* table = Dispatch();
  table->release(table, pointer, nullptr);
}

size_t ShimGetUsableSize(void* pointer) {
  const AllocDispatchTable* table = Dispatch();
  return table->usable_size(table, pointer, nullptr);
}

void* ShimRealloc(void* pointer, size_t size) {
  const AllocDispatchTable* table = Dispatch();
  if (size == 0) return table->reallocate(table, pointer, 0, nullptr);
  void* block = table->reallocate(table, pointer, size, nullptr);
  if (!block && ShouldRetry(size)) block = table->reallocate(table, pointer, size, nullptr);
  return block;
}

void* ShimCalloc(size_t count, size_t size) {
  const AllocDispatchTable* table = Dispatch();
  void* block = table->allocate_zeroed(table, count, size, nullptr);
  // The new handler is told the element size.
  if (!block && ShouldRetry(size)) block = table->allocate_zeroed(table, count, size, nullptr);
  return block;
}

void* ShimRecalloc(void* pointer, size_t count, size_t size) {
  const AllocDispatchTable* table = Dispatch();
  const size_t old = pointer ? table->usable_size(table, pointer, nullptr) : 0;
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) __builtin_trap();

  if (!pointer) {
    void* block = table->allocate(table, total, nullptr);
    if (!block && ShouldRetry(total)) block = table->allocate(table, total, nullptr);
    // The whole block, slack included, so that growing it in place later
    // shows no stale bytes.
    if (block) std::memset(block, 0, table->usable_size(table, block, nullptr));
    return block;
  }
  if (total == 0) return table->reallocate(table, pointer, 0, nullptr);

  void* block = table->reallocate(table, pointer, total, nullptr);
  if (!block && ShouldRetry(total)) block = table->reallocate(table, pointer, total, nullptr);
  if (!block) return nullptr;
  // The caller keeps its bytes below both the old usable size and the new
  // total. Everything from there to the new block's usable size reads as
  // zero: a moved block comes unzeroed, and slack left behind a request
  // (or by a shrink) would otherwise show when a later call grows the block
  // in place.
  const size_t kept = old < total ? old : total;
  const size_t usable = table->usable_size(table, block, nullptr);
  if (usable > kept) std::memset(static_cast<char*>(block) + kept, 0, usable - kept);
  return block;
}

}  // namespace base::allocator
