/*
 * Draws every random value through FillRandomBytes, which picks the generator by one atomic flag
 * on each call. Integers are filled as raw bytes, and doubles are made from such an integer.
 */
#include "base/rand_util.h"

#include <windows.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cmath>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/features.h"

namespace base {

namespace {

// The source choice: false (the system's generator) until the feature list
// is installed.
constinit std::atomic<bool> g_use_boringssl{false};

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

// The system's generator. Missing, the process stops.
ProcessPrngFunction LoadProcessPrng() {
  // The handle is not released, so the function pointer stays valid for the life of the process.
  HMODULE library = ::LoadLibraryW(L"bcryptprimitives.dll");
  CHECK(library) << "bcryptprimitives.dll";
  const auto function =
      reinterpret_cast<ProcessPrngFunction>(::GetProcAddress(library, "ProcessPrng"));
  CHECK(function) << "ProcessPrng";
  return function;
}

}  // namespace

void ConfigureRandomSource() {
  g_use_boringssl.store(FeatureList::IsFeatureEnabled(kUseBoringSSLForRandBytes),
                        std::memory_order_relaxed);
}

void FillRandomBytes(void* buffer, size_t length) {
  if (g_use_boringssl.load(std::memory_order_relaxed)) {
    CRYPTO_library_init();
    CHECK(RAND_bytes(static_cast<uint8_t*>(buffer), length) == 1);
    return;
  }
  // Initialized on the first call that gets here, once even when threads race; while BoringSSL is
  // chosen the library is not loaded from here.
  static const ProcessPrngFunction process_prng = LoadProcessPrng();
  CHECK(process_prng(static_cast<PBYTE>(buffer), length)) << "ProcessPrng";
}

uint64_t RandomUint64() {
  uint64_t value;
  FillRandomBytes(&value, sizeof(value));
  return value;
}

double RandomDouble() { return internal::RandomBitsToDouble(RandomUint64()); }

namespace internal {

double RandomBitsToDouble(uint64_t bits) {
  constexpr uint64_t kMantissaMask = (uint64_t{1} << 53) - 1;
  // A 53-bit integer converts to double exactly, so the largest result is 1 - 2^-53. Converting
  // all 64 bits could round up and give 1.0. Example: 2^52 gives 0.5.
  return std::ldexp(static_cast<double>(bits & kMantissaMask), -53);
}

}  // namespace internal
}  // namespace base
