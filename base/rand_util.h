// Random numbers for the whole library, from one source.
//
//   uint8_t name[16];
//   FillRandomBytes(name, sizeof(name));
//   if (RandomDouble() < probability) ...
//
// The source is the system's process-wide generator, ProcessPrng of
// bcryptprimitives.dll, looked up once per process; or, when the feature
// "UseBoringSSLForRandBytes" is on at the time the feature list is
// installed, BoringSSL's generator. Until then the system's generator is
// used. A missing or failing source stops the process: there is no
// fallback from one to the other.
//
// Every function may be called from any thread.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <cstddef>
#include <cstdint>

namespace base {

// Fixes the source from the feature "UseBoringSSLForRandBytes"; called once,
// when the feature list is installed.
void ConfigureRandomSource();

// Fills `length` bytes at `buffer` with cryptographically random bytes.
void FillRandomBytes(void* buffer, size_t length);

// Eight random bytes.
uint64_t RandomUint64();

// A random double in [0, 1), with 53 random bits.
double RandomDouble();

namespace internal {

// The low 53 bits of `bits`, scaled by 2^-53.
double RandomBitsToDouble(uint64_t bits);

}  // namespace internal
}  // namespace base

#endif  // BASE_RAND_UTIL_H_
