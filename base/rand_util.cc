#include "base/rand_util.h"

#include <windows.h>

#include "base/check.h"

namespace base {

namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE data, SIZE_T length);

ProcessPrngFunction LoadProcessPrng() {
  HMODULE library = ::LoadLibraryW(L"bcryptprimitives.dll");
  CHECK(library);
  auto function = reinterpret_cast<ProcessPrngFunction>(
      ::GetProcAddress(library, "ProcessPrng"));
  CHECK(function);
  return function;
}

}  // namespace

void FillRandomBytes(void* buffer, size_t length) {
  static const ProcessPrngFunction process_prng = LoadProcessPrng();
  CHECK(process_prng(static_cast<PBYTE>(buffer), length));
}

uint64_t RandomUint64() {
  uint64_t value;
  FillRandomBytes(&value, sizeof(value));
  return value;
}

}  // namespace base
