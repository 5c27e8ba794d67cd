/*
 * Makes tokens from random bytes or from two given halves, and keeps the all-zero value out on
 * both paths: Create stops the process, FromHalves returns empty.
 */
#include "base/random_token.h"

#include "base/check.h"
#include "base/rand_util.h"
#include "base/strings/string_format.h"

namespace base {

RandomToken RandomToken::Create() {
  uint64_t halves[2];
  FillRandomBytes(halves, sizeof(halves));
  CHECK(halves[0] != 0 || halves[1] != 0) << "the random source gave 16 zero bytes";
  return RandomToken(halves[0], halves[1]);
}

std::optional<RandomToken> RandomToken::FromHalves(uint64_t high, uint64_t low) {
  // One zero half is fine: (0, 1) is a real token.
  if (high == 0 && low == 0) return std::nullopt;
  return RandomToken(high, low);
}

std::string RandomToken::ToString() const {
  // The casts match the type that %llX expects, whatever type uint64_t is.
  return FormatString("%016llX%016llX", static_cast<unsigned long long>(high_),
                      static_cast<unsigned long long>(low_));
}

}  // namespace base
