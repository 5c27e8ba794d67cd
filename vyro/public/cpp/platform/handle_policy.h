// Whether a channel accepts handles from its peer.
#ifndef VYRO_PUBLIC_CPP_PLATFORM_HANDLE_POLICY_H_
#define VYRO_PUBLIC_CPP_PLATFORM_HANDLE_POLICY_H_

#include <cstdint>

namespace vyro {

enum class HandlePolicy : int32_t {
  // Messages may carry handles.
  kHandlesAllowed = 0,
  // A message that carries any handle is malformed.
  kHandlesRefused = 1,
};

}  // namespace vyro

#endif  // VYRO_PUBLIC_CPP_PLATFORM_HANDLE_POLICY_H_
