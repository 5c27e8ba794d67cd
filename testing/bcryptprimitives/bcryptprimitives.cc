// Test-only stand-in for the system's bcryptprimitives.dll, which this Wine
// lacks. It exports ProcessPrng on top of BCryptGenRandom and sits beside the
// test executables only; on Windows the system copy is a known DLL and wins.
#include <windows.h>

#include <bcrypt.h>

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data,
                                                         SIZE_T size) {
  while (size > 0) {
    const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, data, chunk,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      return FALSE;
    }
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
