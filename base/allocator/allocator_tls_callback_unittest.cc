#include "base/allocator/allocator_tls_callback.h"

#include <windows.h>

#include <vector>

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

}  // namespace
}  // namespace base::allocator
