// Random numbers for the whole library, from the operating system's
// process-wide generator.
//
// Every function is thread-safe. A missing or failing generator stops the
// process: there is no weaker fallback.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <cstddef>
#include <cstdint>

namespace base {

// Fills `length` bytes at `buffer` with random bytes.
void FillRandomBytes(void* buffer, size_t length);

// 8 random bytes.
uint64_t RandomUint64();

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
