// Names of nodes and ports: 128-bit values, two 64-bit words, the first word
// being the first 8 bytes in memory and on the wire. All zero is the
// invalid name (none); every live port has a non-zero name.
#ifndef VYRO_CORE_PORTS_NAME_H_
#define VYRO_CORE_PORTS_NAME_H_

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "base/location.h"

namespace vyro::core::ports {

struct Name {
  constexpr Name() = default;
  constexpr Name(uint64_t first, uint64_t second) : v1(first), v2(second) {}

  constexpr bool is_valid() const { return v1 != 0 || v2 != 0; }

  uint64_t v1 = 0;
  uint64_t v2 = 0;
};

// Equality compares both words; the order (for ordered maps) is the first
// word, then the second, both unsigned.
constexpr bool operator==(const Name& a, const Name& b) { return a.v1 == b.v1 && a.v2 == b.v2; }
constexpr bool operator!=(const Name& a, const Name& b) { return !(a == b); }
constexpr bool operator<(const Name& a, const Name& b) {
  return a.v1 != b.v1 ? a.v1 < b.v1 : a.v2 < b.v2;
}

struct NodeName : Name {
  using Name::Name;
};
struct PortName : Name {
  using Name::Name;
};

inline constexpr NodeName kInvalidNodeName{};
inline constexpr PortName kInvalidPortName{};

// Hash of a name for the node's hash maps.
struct NameHash {
  size_t operator()(const Name& name) const {
    return static_cast<size_t>(base::HashUint64Pair(name.v1, name.v2));
  }
};

// The text form of a name: upper-case hexadecimal of the first word, then,
// when the second word is not zero, "." and the second word; {0x1A, 0}
// prints as 1A, {0x1A, 0x2B} as 1A.2B. The stream's formatting flags are
// restored afterwards.
void AppendNameText(std::ostream& stream, const Name& name);
std::ostream& operator<<(std::ostream& stream, const Name& name);

// A random port name from the process's name cache: 256 names per
// FillRandomBytes request, handed out in buffer order. Names are not
// compared with zero or with names in use; a repeated one shows up as
// kPortsErrorPortExists when the port is added.
void GenerateRandomPortName(PortName* out);

}  // namespace vyro::core::ports

#endif  // VYRO_CORE_PORTS_NAME_H_
