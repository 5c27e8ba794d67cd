/*
 * Puts a scripted function in place of the page allocator's VirtualAlloc, while frees pass
 * straight through. The hooks are plain function pointers without an object argument, so they find
 * the script through one global pointer. The constructor sets that pointer before installing the
 * hooks and the destructor removes the hooks before clearing it, so a hooked call finds it set.
 */
#include "base/allocator/test/scripted_virtual_memory.h"

#include <utility>

#include "base/allocator/page_allocator.h"

namespace base::allocator::test {

namespace {

ScopedScriptedVirtualMemory* g_current = nullptr;

}  // namespace

ScopedScriptedVirtualMemory::ScopedScriptedVirtualMemory(
    std::vector<VirtualMemoryStep> reserve_steps, std::vector<VirtualMemoryStep> commit_steps)
    : reserve_steps_(std::move(reserve_steps)), commit_steps_(std::move(commit_steps)) {
  g_current = this;
  static constexpr PageAllocatorSystemForTesting kSystem = {&VirtualAllocStep, &VirtualFreeReal};
  SetPageAllocatorSystemForTesting(&kSystem);
}

ScopedScriptedVirtualMemory::~ScopedScriptedVirtualMemory() {
  SetPageAllocatorSystemForTesting(nullptr);
  g_current = nullptr;
}

void* ScopedScriptedVirtualMemory::VirtualAllocStep(void* address, size_t size, DWORD type,
                                                    DWORD protection) {
  ScopedScriptedVirtualMemory& self = *g_current;
  // A call that reserves and commits at once takes a reserve step.
  const bool reserves = (type & MEM_RESERVE) != 0;
  std::vector<VirtualMemoryStep>& steps = reserves ? self.reserve_steps_ : self.commit_steps_;
  size_t& next = reserves ? self.next_reserve_ : self.next_commit_;
  const VirtualMemoryStep step = next < steps.size() ? steps[next++] : VirtualMemoryStep::Real();
  void* result = nullptr;
  DWORD error = 0;
  switch (step.kind) {
    case VirtualMemoryStep::kReal:
      result = ::VirtualAlloc(address, size, type, protection);
      // Saved at once, because recording the call below may allocate and change the thread's last
      // error.
      error = ::GetLastError();
      break;
    case VirtualMemoryStep::kFail:
      error = step.error;
      break;
    case VirtualMemoryStep::kElsewhere:
      result = ::VirtualAlloc(nullptr, size, type, protection);
      // Never where asked.
      if (result && result == address) {
        // Made while the first block still occupies the asked address, so this one cannot land
        // there too.
        void* other = ::VirtualAlloc(nullptr, size, type, protection);
        ::VirtualFree(result, 0, MEM_RELEASE);
        result = other;
      }
      error = ::GetLastError();
      break;
  }
  self.calls_.push_back({reinterpret_cast<uintptr_t>(address), size, type,
                         reinterpret_cast<uintptr_t>(result)});
  ::SetLastError(result ? 0 : error);
  return result;
}

BOOL ScopedScriptedVirtualMemory::VirtualFreeReal(void* address, size_t size, DWORD type) {
  return ::VirtualFree(address, size, type);
}

}  // namespace base::allocator::test
