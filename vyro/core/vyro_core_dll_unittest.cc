// Tests of the built vyro_core.dll image (read as a file, not loaded).
#include <cstdint>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/test/pe_image_file.h"
#include "gtest/gtest.h"

namespace vyro {
namespace {

// The DLL as the build placed it, found from the test executable's
// directory.
std::wstring VyroCoreDllPath() {
  const std::string relative = VYRO_CORE_DLL_FROM_TESTS;
  return base::test::TestExecutableDirectory() + std::wstring(relative.begin(), relative.end());
}

// A thread's exit first runs the foundation library's thread-local slot
// destructors, which may still allocate, and only then the allocator's
// thread cleanup.
TEST(VyroCoreDllImageTest, TlsCallbacksRunTheSlotDestructorsFirstAndTheAllocatorLast) {
  base::test::PeImageFile dll;
  ASSERT_TRUE(dll.Load(VyroCoreDllPath()));
  const std::vector<uint32_t> entries = dll.TlsCallbackEntryRvas();
  const uint32_t slot_destructors = dll.SymbolRva("vyro_base_tls_callback_entry");
  const uint32_t allocator = dll.SymbolRva("vyro_allocator_tls_callback_entry");
  ASSERT_NE(slot_destructors, 0u);
  ASSERT_NE(allocator, 0u);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.front(), slot_destructors);
  EXPECT_EQ(entries.back(), allocator);
}

}  // namespace
}  // namespace vyro
