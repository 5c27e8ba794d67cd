/*
 * Hashes a text with SHA-1 and folds part of the digest into an integer.
 */
#include "base/trace_event/dump_guid.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace base::trace_event {

uint64_t DumpGuidFromName(std::string_view name) {
  CRYPTO_library_init();
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  uint64_t guid = 0;
  // Going from byte 7 down to byte 0 leaves digest[0] in the lowest eight bits on any machine.
  for (int i = 7; i >= 0; --i) guid = (guid << 8) | digest[i];
  return guid;
}

}  // namespace base::trace_event
