// RandomToken: a random 128-bit identity (of a shared memory region, a
// shared buffer, a data pipe), printed as 32 upper-case hexadecimal digits.
//
//   RandomToken token = RandomToken::Create();
//   std::optional<RandomToken> arrived = RandomToken::FromHalves(high, low);
//
// The all-zero value means "no token": Create never makes it, and FromHalves
// refuses it, so a token that arrives from a peer or from serialized state
// is either absent or a real one. A plain value, copied freely; any thread.
#ifndef BASE_RANDOM_TOKEN_H_
#define BASE_RANDOM_TOKEN_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace base {

class RandomToken {
 public:
  // The "no token" value.
  constexpr RandomToken() = default;

  // 16 random bytes; the process stops when both halves came out zero.
  static RandomToken Create();
  // Empty when both halves are zero.
  static std::optional<RandomToken> FromHalves(uint64_t high, uint64_t low);

  uint64_t high() const { return high_; }
  uint64_t low() const { return low_; }
  bool is_empty() const { return high_ == 0 && low_ == 0; }

  // The high half, then the low half, each as 16 zero-filled upper-case
  // hexadecimal digits.
  std::string ToString() const;

  friend constexpr auto operator<=>(const RandomToken&, const RandomToken&) = default;

 private:
  constexpr RandomToken(uint64_t high, uint64_t low) : high_(high), low_(low) {}

  uint64_t high_ = 0;
  uint64_t low_ = 0;
};

}  // namespace base

#endif  // BASE_RANDOM_TOKEN_H_
