/*
 * Both hashes fold leading MD5 digest bytes through one helper, so the 32-bit hash is the upper
 * half of the 64-bit one.
 */
#include "base/metrics/histogram_name_hash.h"

#include <openssl/md5.h>

namespace base {

namespace {

uint64_t DigestPrefix(std::string_view name, int bytes) {
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  uint64_t value = 0;
  // At most 8 bytes fit; a ninth would push the first out.
  for (int i = 0; i < bytes; ++i) value = (value << 8) | digest[i];
  return value;
}

}  // namespace

uint64_t HashHistogramName(std::string_view name) { return DigestPrefix(name, 8); }

uint32_t HashHistogramName32(std::string_view name) {
  return static_cast<uint32_t>(DigestPrefix(name, 4));
}

}  // namespace base
