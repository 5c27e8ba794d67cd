/*
 * Reports that nothing was given back, so callers gain no address space.
 */
#include "base/allocator/address_space_reservation.h"

namespace base::allocator {

bool ReleaseAddressSpaceReservation() { return false; }

}  // namespace base::allocator
