#include "base/allocator/allocator_tls_callback.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// The callbacks listed in an image's TLS directory, in the order Windows
// calls them.
std::vector<PIMAGE_TLS_CALLBACK> TlsCallbacksOf(HMODULE module) {
  auto* base = reinterpret_cast<const unsigned char*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  std::vector<PIMAGE_TLS_CALLBACK> callbacks;
  if (entry.VirtualAddress == 0) return callbacks;
  auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY64*>(base + entry.VirtualAddress);
  auto* list = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
  for (; list && *list; ++list) callbacks.push_back(*list);
  return callbacks;
}

// Any image that links the allocator registers its callback, and it is the
// last one called, after the C runtime's and the library's own.
TEST(AllocatorTlsCallbackTest, IsTheImagesLastTlsCallback) {
  const std::vector<PIMAGE_TLS_CALLBACK> callbacks = TlsCallbacksOf(::GetModuleHandleW(nullptr));
  ASSERT_FALSE(callbacks.empty());
  EXPECT_EQ(callbacks.back(), &AllocatorTlsCallback);
  int count = 0;
  for (PIMAGE_TLS_CALLBACK callback : callbacks) count += callback == &AllocatorTlsCallback;
  EXPECT_EQ(count, 1);
}

std::string WithoutCarriageReturns(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

// In a fixture, which owns the process's one key: called directly, the
// callback ignores attaches and hands a thread detach's value to the
// destructor with the last error kept, and a process detach runs the detach
// callback first; the image's own callback runs for a thread that ends.
TEST(AllocatorTlsCallbackTest, HandsEachEndingThreadsValueToTheDestructor) {
  const test::ChildResult result = test::RunFixture(L"allocator_fixture", L"tls");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(WithoutCarriageReturns(result.output),
            "destructor 7 error 1234\n"
            "after callback error 1234\n"
            "destructor 9\n"
            "thread joined\n"
            "detach\n"
            "destructor 11\n");
}

TEST(AllocatorTlsCallbackTest, ASecondKeyStopsTheProcess) {
  const test::ChildResult result = test::RunFixture(L"allocator_fixture", L"tls-twice");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION));
  EXPECT_EQ(WithoutCarriageReturns(result.output), "first key\n");
}

}  // namespace
}  // namespace base::allocator
