// A stand-in for the page allocator's virtual-memory calls that follows a
// script: each reservation the page allocator asks for takes the next step
// (do it for real, fail with a given system error, or reserve for real but
// somewhere else than asked), and calls past the script's end are real.
// Every call is recorded. Installed for the life of the object; tests and
// fixtures only, one at a time.
#ifndef BASE_ALLOCATOR_TEST_SCRIPTED_VIRTUAL_MEMORY_H_
#define BASE_ALLOCATOR_TEST_SCRIPTED_VIRTUAL_MEMORY_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base::allocator::test {

struct VirtualMemoryStep {
  enum Kind { kReal, kFail, kElsewhere };
  Kind kind = kReal;
  DWORD error = 0;  // for kFail

  static VirtualMemoryStep Real() { return {kReal, 0}; }
  static VirtualMemoryStep Fail(DWORD error) { return {kFail, error}; }
  static VirtualMemoryStep Elsewhere() { return {kElsewhere, 0}; }
};

struct VirtualAllocCall {
  uintptr_t address;
  size_t size;
  DWORD allocation_type;
  uintptr_t result;
};

class ScopedScriptedVirtualMemory {
 public:
  // `reserve_steps` drive calls that reserve (MEM_RESERVE), `commit_steps`
  // calls that only commit.
  ScopedScriptedVirtualMemory(std::vector<VirtualMemoryStep> reserve_steps,
                              std::vector<VirtualMemoryStep> commit_steps = {});
  ~ScopedScriptedVirtualMemory();
  ScopedScriptedVirtualMemory(const ScopedScriptedVirtualMemory&) = delete;
  ScopedScriptedVirtualMemory& operator=(const ScopedScriptedVirtualMemory&) = delete;

  const std::vector<VirtualAllocCall>& calls() const { return calls_; }

 private:
  static void* VirtualAllocStep(void* address, size_t size, DWORD type, DWORD protection);
  static BOOL VirtualFreeReal(void* address, size_t size, DWORD type);

  std::vector<VirtualMemoryStep> reserve_steps_;
  std::vector<VirtualMemoryStep> commit_steps_;
  size_t next_reserve_ = 0;
  size_t next_commit_ = 0;
  std::vector<VirtualAllocCall> calls_;
};

}  // namespace base::allocator::test

#endif  // BASE_ALLOCATOR_TEST_SCRIPTED_VIRTUAL_MEMORY_H_
