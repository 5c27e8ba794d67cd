// The runtime binding inside a DLL linked as vyro_core.dll is: the C++
// runtime's, winpthread's and the emulated thread-local storage's memory
// all comes from that DLL's malloc root.
#include <windows.h>

#include "base/allocator/test/shim_probe/allocator_shim_probe.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

TEST(AllocatorShimBindingTest, TheRuntimesOfADllAllocateFromItsMallocRoot) {
  HMODULE probe = ::LoadLibraryW(L"allocator_shim_probe.dll");
  ASSERT_NE(probe, nullptr) << ::GetLastError();
  auto run = reinterpret_cast<ProbeRuntimeAllocationsFunction>(
      reinterpret_cast<void*>(::GetProcAddress(probe, "ProbeRuntimeAllocations")));
  ASSERT_NE(run, nullptr);
  AllocatorShimProbeResult result = {};
  run(&result);
  EXPECT_EQ(result.string_buffer_in_pool, 1u);
  EXPECT_EQ(result.thread_state_in_pool, 1u);
  EXPECT_EQ(result.thread_local_block_in_pool, 1u);
  EXPECT_EQ(result.malloc_in_pool, 1u);
  EXPECT_EQ(result.new_in_pool, 1u);
  EXPECT_EQ(result.one_root, 1u);
  // The library is never unloaded; neither is the probe, whose pools stay.
}

}  // namespace
}  // namespace base::allocator
